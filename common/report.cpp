// report.cpp: the per-file report, as a "+"/"-" line or (-j) as one JSON object per line, the
// messages that name a path, and the line that tells of attributes not kept.
//
// Every file that the run reports passes through PrintFileReport, which counts what the exit
// status of -f and the statistics need and then prints the file in the form the options ask for.
// The reason for the outcome comes with the file from where the job decided it (FileReport);
// nothing here reads a line back.
//
// The JSON form is one object per line, so that a script can read the report line by line with
// any JSON parser. Names are bytes, not text: a path that is valid UTF-8 is written as a JSON
// string ("path"), with '"', '\\' and control bytes escaped; a path that is not valid UTF-8 also
// has "path_hex", its exact bytes as lower-case hexadecimal, and its "path" then shows each byte
// that is not part of a valid sequence as U+FFFD, for reading only. A script takes "path_hex"
// when it is there and "path" otherwise, and so gets every name back exactly.
#include "common/uptree.h"

#include <stdio.h>

// The reasons' texts, in the order of enum FileReason.
static const char *const ReasonTexts[REASON_COUNT] = {
    "",
    "same",
    "same file",
    "size differs",
    "content differs",
    "missing",
    "copied",
    "copy failed",
    "source set aside",
    "unreadable",
    "busy",
    "destination is a directory",
    "no memory",
    "case clash",
    "path too long",
    "unreachable name",
    "skipped by -l",
    "skipped by -q",
    "extra in the destination",
    "pruned",
    "prune failed",
    "attributes re-applied",
    "special file",
};

const char *ReasonText(FileReason reason)
{
    return reason >= 0 && reason < REASON_COUNT ? ReasonTexts[reason] : "";
}

void ClearFileReport(FileReport *report)
{
    memset(report, 0, sizeof *report);
    report->reason = REASON_NONE;
    report->change = REASON_NONE;
    report->error = ERROR_SUCCESS;
    report->deletion = DELETION_NONE;
}

DWORD RunOutcome(void)
{
    DWORD outcome = 0;
    if (InterlockedExchangeAdd(&DifferedCount, 0) > 0)
        outcome |= OUTCOME_CHANGED;
    if (InterlockedExchangeAdd(&ExtraCount, 0) > 0)
        outcome |= OUTCOME_EXTRAS;
    if (InterlockedExchangeAdd(&FailedCount, 0) > 0)
        outcome |= OUTCOME_FAILURES;
    return outcome;
}

BOOL ReasonIsFailure(FileReason reason)
{
    switch (reason) {
    case REASON_COPY_FAILED:
    case REASON_UNREADABLE:
    case REASON_BUSY:
    case REASON_NOT_A_FILE:
    case REASON_SPECIAL_FILE:
    case REASON_NO_MEMORY:
    case REASON_CASE_CLASH:
    case REASON_PATH_TOO_LONG:
    case REASON_UNREACHABLE_NAME:
    case REASON_PRUNE_FAILED:
        return TRUE;
    default:
        return FALSE;
    }
}

// Whether a byte of a name is shown as \ooo: a control byte would end the line early or forge
// another one ("x\n-y"), and a backslash that is not the path separator would make a name that
// holds "\012" read as one that holds a newline. Where the backslash is the separator (Windows)
// no name holds one, and it stays as it is.
static BOOL Escaped(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F || (byte == '\\' && PATH_SEPARATOR != '\\');
}

// Room for a line: a message of up to 256 bytes around a path of which every byte may take
// four, and the newline.
#define LINE_BUFFER_SIZE (256 + 4 * (PATH_BUFFER_SIZE + MAX_PATH) + 2)

// Writes text into out (size bytes) from *length on, each byte that Escaped names as a backslash
// and three octal digits, as far as it fits with room for a newline.
static void AppendEscaped(const char *text, char *out, size_t size, size_t *length)
{
    for (const unsigned char *scan = (const unsigned char *)text; *scan && *length + 4 < size;
         ++scan) {
        if (Escaped(*scan)) {
            out[(*length)++] = '\\';
            out[(*length)++] = (char)('0' + ((*scan >> 6) & 7));
            out[(*length)++] = (char)('0' + ((*scan >> 3) & 7));
            out[(*length)++] = (char)('0' + (*scan & 7));
        } else {
            out[(*length)++] = (char)*scan;
        }
    }
}

// Writes text into out from *length on as it is, as far as it fits with room for a newline.
static void AppendPlain(const char *text, char *out, size_t size, size_t *length)
{
    for (const char *scan = text; *scan && *length + 2 < size; ++scan)
        out[(*length)++] = *scan;
}

void PrintReportLine(char sign, const char *path)
{
    // The line is built first so that it leaves in one write (WriteOutputLine): a console shows
    // a name whose bytes were written apart as replacement characters.
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    line[length++] = sign;
    AppendEscaped(path, line, sizeof line, &length);
    line[length++] = '\n';
    WriteOutputLine(line, (DWORD)length);
}

void PrintPathMessage(const char *before, const char *path, const char *after)
{
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    AppendPlain(before, line, sizeof line, &length);
    AppendEscaped(path, line, sizeof line, &length);
    AppendPlain(after, line, sizeof line, &length);
    line[length++] = '\n';
    WriteOutputLine(line, (DWORD)length);
}

void PrintAttributesNotKept(const char *path)
{
    // Standard error, so that the report on standard output keeps its kinds of line.
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    AppendPlain("Attributes not kept: ", line, sizeof line, &length);
    AppendEscaped(path, line, sizeof line, &length);
    line[length++] = '\n';
    fwrite(line, 1, length, stderr);
    fflush(stderr);
}

// ---- JSON ----

// A line being built: the buffer, its size and the length used. A piece of text that does not
// fit is left out whole (never the case for the sizes chosen below, which hold the longest path
// in its longest escaped form).
struct JsonLine {
    char *text;
    size_t size;
    size_t length;
};

static void Put(JsonLine *line, const char *text, size_t count)
{
    if (line->length + count >= line->size)
        return;
    memcpy(line->text + line->length, text, count);
    line->length += count;
}

static void PutText(JsonLine *line, const char *text) { Put(line, text, strlen(text)); }

static void PutNumber(JsonLine *line, ULONGLONG value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    Put(line, digits + sizeof digits - count, count);
}

// The length of the valid UTF-8 sequence at text (1 to 4 bytes), or 0 when the bytes there are
// not one: a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a
// code point above U+10FFFF. These are the rules a strict decoder applies.
static size_t Utf8SequenceLength(const unsigned char *text)
{
    unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t count;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        count = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else
        return 0;
    if (text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < count; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    }
    return count;
}

// Writes text as a JSON string, quotes included. Returns FALSE when it held bytes that are not
// valid UTF-8, each written as U+FFFD.
static BOOL PutString(JsonLine *line, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    BOOL valid = TRUE;
    Put(line, "\"", 1);
    const unsigned char *scan = (const unsigned char *)text;
    while (*scan) {
        unsigned char byte = *scan;
        if (byte == '"' || byte == '\\') {
            char pair[2] = {'\\', (char)byte};
            Put(line, pair, 2);
            ++scan;
        } else if (byte == '\n') {
            Put(line, "\\n", 2);
            ++scan;
        } else if (byte == '\t') {
            Put(line, "\\t", 2);
            ++scan;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
            Put(line, escape, 6);
            ++scan;
        } else {
            size_t count = Utf8SequenceLength(scan);
            if (count == 0) {
                Put(line, "\\ufffd", 6);
                valid = FALSE;
                ++scan;
            } else {
                Put(line, (const char *)scan, count);
                scan += count;
            }
        }
    }
    Put(line, "\"", 1);
    return valid;
}

static void PutHex(JsonLine *line, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    Put(line, "\"", 1);
    for (const unsigned char *scan = (const unsigned char *)text; *scan; ++scan) {
        char pair[2] = {hex[*scan >> 4], hex[*scan & 15]};
        Put(line, pair, 2);
    }
    Put(line, "\"", 1);
}

static void PutSize(JsonLine *line, const char *key, BOOL known, ULONGLONG size)
{
    PutText(line, key);
    if (known)
        PutNumber(line, size);
    else
        PutText(line, "null");
}

// The longest line: a path of PATH_BUFFER_SIZE + MAX_PATH bytes written as "\u00XX" and as hex,
// the system's message and the fixed keys.
#define JSON_LINE_SIZE (8 * (PATH_BUFFER_SIZE + MAX_PATH) + 2048)

static void PrintJsonLine(char sign, const char *path, const FileReport *report)
{
    char text[JSON_LINE_SIZE];
    JsonLine line = {text, sizeof text, 0};
    PutText(&line, "{\"path\":");
    if (!PutString(&line, path)) {
        PutText(&line, ",\"path_hex\":");
        PutHex(&line, path);
    }
    char outcome[] = ",\"outcome\":\"+\"";
    outcome[12] = sign;
    PutText(&line, outcome);
    PutText(&line, ",\"reason\":");
    PutString(&line, ReasonText(report->reason));
    if (report->change != REASON_NONE) {
        PutText(&line, ",\"change\":");
        PutString(&line, ReasonText(report->change));
    }
    PutSize(&line, ",\"source_size\":", report->sourceSizeKnown, report->sourceSize);
    PutSize(&line, ",\"destination_size\":", report->destinationSizeKnown,
            report->destinationSize);
    if (report->deletion != DELETION_NONE) {
        static const char *const deletions[] = {"", "deleted", "kept", "failed"};
        PutText(&line, ",\"deletion\":");
        PutString(&line, deletions[report->deletion & 3]);
    }
    if (report->copyTree != 0)
        PutText(&line, report->copyTree > 0 ? ",\"copy_tree\":\"copied\""
                                            : ",\"copy_tree\":\"copy failed\"");
    if (report->error != ERROR_SUCCESS) {
        char message[512];
        DescribeError(report->error, message, sizeof message);
        PutText(&line, ",\"error_code\":");
        PutNumber(&line, report->error);
        PutText(&line, ",\"error\":");
        PutString(&line, message);
    }
    PutText(&line, "}\n");
    WriteOutputLine(line.text, (DWORD)line.length);
}

// Counts the file and prints it as PrintFileReport says, and without -j, when wouldDelete, the
// dry run's deletion line after it in the same hold of PrintLock.
static void CountAndPrint(char sign, const char *path, const FileReport *report, BOOL wouldDelete)
{
    if (sign == '+' || report->change != REASON_NONE)
        InterlockedIncrement(&DifferedCount);
    if (ReasonIsFailure(report->reason) || report->deletion == DELETION_FAILED ||
        report->copyTree < 0)
        InterlockedIncrement(&FailedCount);
    if (Settings.flags & FLAG_QUIET)
        return;
    EnterCriticalSection(&PrintLock);
    if (Settings.flags & FLAG_JSON) {
        PrintJsonLine(sign, path, report);
    } else {
        // The deletion's line follows its file's in the same hold, so no other line comes between.
        PrintReportLine(sign, path);
        if (wouldDelete)
            PrintReportLine(DRY_RUN_DELETE_SIGN, path);
    }
    LeaveCriticalSection(&PrintLock);
}

void PrintFileReport(char sign, const char *path, const FileReport *report)
{
    CountAndPrint(sign, path, report, FALSE);
}

void PrintDryRunReport(char sign, const char *path, const FileReport *report, BOOL wouldDelete)
{
    CountAndPrint(sign, path, report, wouldDelete);
}

void PrintJsonStatistics(double seconds)
{
    char text[512];
    JsonLine line = {text, sizeof text, 0};
    PutText(&line, "{\"statistics\":{\"directories\":");
    PutNumber(&line, (ULONGLONG)(DirectoryCount > 0 ? DirectoryCount : 0));
    PutText(&line, ",\"files\":");
    PutNumber(&line, (ULONGLONG)(FileCount > 0 ? FileCount : 0));
    PutText(&line, (Settings.flags & FLAG_UPDATE) ? ",\"updated\":" : ",\"changed\":");
    PutNumber(&line, (ULONGLONG)(ChangedCount > 0 ? ChangedCount : 0));
    PutText(&line, ",\"differed\":");
    PutNumber(&line, (ULONGLONG)(DifferedCount > 0 ? DifferedCount : 0));
    PutText(&line, ",\"failed\":");
    PutNumber(&line, (ULONGLONG)(FailedCount > 0 ? FailedCount : 0));
    PutText(&line, ",\"extras\":");
    PutNumber(&line, (ULONGLONG)(ExtraCount > 0 ? ExtraCount : 0));
    if (seconds >= 0) {
        // Milliseconds as a decimal fraction, without the locale or the printf of the platform.
        ULONGLONG milliseconds = (ULONGLONG)(seconds * 1000.0 + 0.5);
        char fraction[4] = {(char)('0' + milliseconds / 100 % 10),
                            (char)('0' + milliseconds / 10 % 10), (char)('0' + milliseconds % 10),
                            0};
        PutText(&line, ",\"seconds\":");
        PutNumber(&line, milliseconds / 1000);
        PutText(&line, ".");
        PutText(&line, fraction);
    }
    PutText(&line, "}}\n");
    WriteOutputLine(line.text, (DWORD)line.length);
}
