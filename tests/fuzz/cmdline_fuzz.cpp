// cmdline_fuzz.cpp: libFuzzer target for the command-line parser and the number parser.
//
// The input is split at NUL bytes into arguments. The first byte chooses what is fuzzed: even,
// ParseCommandLine on the arguments (after a program name), and every -x pattern it accepts
// matched against a path (with bit 1 set, the last argument is that path rather than an
// argument; otherwise a fixed one); odd, ParseNumber on the first argument against both maxima
// the tool uses. Besides the sanitizers, the target checks what
// the parsers promise: a number's magnitude never exceeds its maximum, and an accepted command
// line leaves both roots non-empty and terminated within their buffers, a worker count from 1
// to 64, a non-zero size limit, and -x patterns that are terminated within their buffer.
#include "frontend/frontend.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

static void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static bool Terminated(const char *buffer)
{
    return memchr(buffer, 0, PATH_BUFFER_SIZE) != NULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    std::vector<std::string> words(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += (char)data[i];
    }

    if (data[0] & 1) {
        const char *text = words[0].c_str();
        const LONG maxima[] = {MAX_WORKER_COUNT, MAX_SIZE_LIMIT_MB, 1, 0x7FFFFFFF};
        for (LONG maximum : maxima) {
            LONG value = ParseNumber(text, maximum);
            Check(value >= -maximum && value <= maximum);
        }
        return 0;
    }

    std::string path = "some/relative/path.txt";
    if ((data[0] & 2) && words.size() > 1) {
        path = words.back();
        words.pop_back();
    }
    std::vector<char *> argv;
    std::string program = "uptree";
    argv.push_back(&program[0]);
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    memset(&Settings, 0, sizeof Settings);
    Settings.workerCount = DEFAULT_WORKER_COUNT;
    Settings.sizeLimit = DEFAULT_SIZE_LIMIT;
    BOOL accepted = ParseCommandLine((int)argv.size() - 1, argv.data());
    Check(Terminated(Settings.sourceRoot) && Terminated(Settings.destinationRoot) &&
          Terminated(Settings.copyRoot));
    if (accepted) {
        Check(Settings.sourceRoot[0] != 0 && Settings.destinationRoot[0] != 0);
        Check(Settings.workerCount >= 1 && Settings.workerCount <= MAX_WORKER_COUNT);
        Check(Settings.sizeLimit > 0);
        Check(!(Settings.flags & FLAG_COPY_TREE) || Settings.copyRoot[0] != 0);
        Check(!(Settings.flags & FLAG_BACKUP) || Settings.backupRoot[0] != 0);
        Check(!(Settings.flags & FLAG_PRUNE) || (Settings.flags & FLAG_UPDATE));
        Check(!Settings.pruneLimited || Settings.pruneLimit >= 0);
        // Every -x pattern is a terminated text inside the pattern buffer, and one that the
        // matcher accepts, so that matching it can never read past its end.
        Check(Settings.excludeCount <= MAX_EXCLUDE_PATTERNS);
        for (DWORD i = 0; i < Settings.excludeCount; ++i) {
            const char *text = Settings.excludeText + Settings.excludes[i].offset;
            Check(Settings.excludes[i].offset < EXCLUDE_TEXT_SIZE &&
                  memchr(text, 0, EXCLUDE_TEXT_SIZE - Settings.excludes[i].offset) != NULL);
            PatternMatches(text, path.c_str());
        }
    }
    return 0;
}
