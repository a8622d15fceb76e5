// compare.cpp: whether a destination file differs from its source file.
//
// The order of the checks keeps the work small: a missing destination needs one lookup, files
// of different sizes are never read, and equal files are read once each. Files up to
// COMPARE_CHUNK_SIZE are read whole into one zero-filled buffer each; larger ones are compared
// chunk by chunk through two buffers of that size, stopping at the first chunk that differs, so
// that memory stays bounded however large the files and however many workers run. Both files
// are closed and both buffers freed on every path, except that under -e the source stays open
// for its deletion: the caller closes it.
#include "jobs/jobs.h"

BOOL BytesDiffer(const void *first, const void *second, SIZE_T count)
{
    return memcmp(first, second, count) != 0;
}

// Closes the pair, the source only unless it is kept.
static void ClosePair(HANDLE sourceFile, HANDLE destinationFile, BOOL keepSource)
{
    CloseHandle(destinationFile);
    if (!keepSource)
        CloseHandle(sourceFile);
}

// Compares two open files of the given equal size, at least 1 byte, and closes both (the source
// only unless keepSource): a pair read whole is closed before its bytes are compared, a pair read
// in chunks once it is decided.
static CompareResult CompareContents(HANDLE sourceFile, HANDLE destinationFile, ULONGLONG size,
                                     BOOL keepSource)
{
    DWORD bufferSize = size < COMPARE_CHUNK_SIZE ? (DWORD)size : COMPARE_CHUNK_SIZE;
    HGLOBAL first = GlobalAlloc(GMEM_ZEROINIT, bufferSize);
    if (!first) {
        ClosePair(sourceFile, destinationFile, keepSource);
        return UNDECIDED;
    }
    HGLOBAL second = GlobalAlloc(GMEM_ZEROINIT, bufferSize);
    if (!second) {
        ClosePair(sourceFile, destinationFile, keepSource);
        GlobalFree(first);
        return DIFFERENT;
    }

    CompareResult result = SAME;
    if (size <= COMPARE_CHUNK_SIZE) {
        // The destination is not read when the source could not be.
        BOOL read = ReadWholeFile(sourceFile, first, bufferSize) &&
                    ReadWholeFile(destinationFile, second, bufferSize);
        ClosePair(sourceFile, destinationFile, keepSource);
        if (!read)
            result = UNDECIDED;
        else if (BytesDiffer(first, second, bufferSize))
            result = DIFFERENT;
    } else {
        SetFilePointer(sourceFile, 0, NULL, FILE_BEGIN);
        SetFilePointer(destinationFile, 0, NULL, FILE_BEGIN);
        for (ULONGLONG left = size; left > 0 && result == SAME;) {
            DWORD count = left < bufferSize ? (DWORD)left : bufferSize;
            if (!ReadNextBytes(sourceFile, first, count) ||
                !ReadNextBytes(destinationFile, second, count))
                result = UNDECIDED;
            else if (BytesDiffer(first, second, count))
                result = DIFFERENT;
            left -= count;
        }
        ClosePair(sourceFile, destinationFile, keepSource);
    }
    GlobalFree(second);
    GlobalFree(first);
    return result;
}

// Whether the destination, a symbolic link that its open followed, leads to a file inside the
// source tree. Such a destination is a source file itself, which this run or a later one moves
// away, so it cannot hold another. True also when that cannot be told.
static BOOL LeadsIntoSourceTree(HANDLE destinationFile)
{
    if (!SourceRootIdentityKnown)
        return FALSE;
    char resolved[PATH_BUFFER_SIZE];
    DWORD length = OpenedFilePath(destinationFile, resolved, sizeof resolved);
    char *last = length > 0 && length < sizeof resolved ? strrchr(resolved, PATH_SEPARATOR) : NULL;
    if (!last)
        return TRUE;
    // The file's directory; a root directory keeps its separator ("/", "C:\").
    if (last == resolved || last[-1] == ':')
        last[1] = 0;
    else
        *last = 0;
    FileIdentity directory;
    if (!GetPathIdentity(resolved, &directory))
        return TRUE;
    return SameIdentity(&directory, &SourceRootIdentity) ||
           LiesInside(resolved, &SourceRootIdentity);
}

CompareResult CompareFiles(const FileJob *job, SourceState *source)
{
    BOOL erase = (job->flags & FLAG_ERASE_SOURCE) != 0;
    source->file = INVALID_HANDLE_VALUE;
    // A missing destination is DIFFERENT. Anything of that name counts as found, a directory
    // too, which then cannot be opened; either file failing to open makes the result UNDECIDED.
    WIN32_FIND_DATAA found;
    BOOL destinationFound;
    ULONGLONG destinationSize;
    HANDLE destinationFile =
        OpenDestination(job->destinationPath, &destinationSize, &found, &destinationFound);
    if (!destinationFound)
        return DIFFERENT;
    if (destinationFile == INVALID_HANDLE_VALUE)
        return UNDECIDED;
    ULONGLONG sourceSize;
    HANDLE sourceFile = erase ? OpenSourceToKeep(job->sourcePath, &sourceSize)
                              : OpenForRead(job->sourcePath, &sourceSize);
    if (sourceFile == INVALID_HANDLE_VALUE) {
        CloseHandle(destinationFile);
        return UNDECIDED;
    }

    // Under -e the source stays open with its state, so that it is deleted later only if it is
    // still the file that was read, and no other file can take over its file index meanwhile;
    // a destination that is the source itself (the same root given twice, or a link) is equal
    // without reading, and must never lose its source; and a destination that is a link to
    // another source file holds nothing the source could be deleted for.
    if (erase) {
        source->file = sourceFile;
        if (!GetFileInformationByHandle(sourceFile, &source->info) ||
            !GetFileInformationByHandle(destinationFile, &source->destinationInfo)) {
            CloseHandle(destinationFile);
            return UNDECIDED;
        }
        source->known = TRUE;
        FileIdentity sourceIdentity = IdentityOf(&source->info);
        FileIdentity destinationIdentity = IdentityOf(&source->destinationInfo);
        if (SameIdentity(&sourceIdentity, &destinationIdentity)) {
            source->isDestination = TRUE;
            CloseHandle(destinationFile);
            return SAME;
        }
        source->destinationInSource = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                                      LeadsIntoSourceTree(destinationFile);
    }

    if (sourceSize == destinationSize && sourceSize > 0 &&
        !((job->flags & FLAG_SIZE_LIMIT) && sourceSize > Settings.sizeLimit))
        return CompareContents(sourceFile, destinationFile, sourceSize, erase);
    ClosePair(sourceFile, destinationFile, erase);
    return sourceSize != destinationSize ? DIFFERENT : SAME;
}
