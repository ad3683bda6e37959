// Runs a fuzz target once over each input file, or each file in each folder, given on the
// command line, without libFuzzer: the normal build's compiler and sanitizers replay the seeds
// and the inputs that once failed. Fails on no input and on an input the target rejects.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

constexpr size_t PATH_SIZE = 4096;

// Reads the file into a buffer of exactly its size, so that the sanitizers see reads past it.
static bool replay_file(const char *path, int *rejected)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    struct stat info;
    if (fstat(fileno(file), &info) != 0) {
        fclose(file);
        return false;
    }
    size_t size = (size_t)info.st_size;
    uint8_t *data = (uint8_t *)malloc(size > 0 ? size : 1);
    bool ok = data != nullptr && fread(data, 1, size, file) == size;
    fclose(file);
    if (ok && LLVMFuzzerTestOneInput(data, size) != 0) {
        fprintf(stderr, "input rejected by the target: %s\n", path);
        (*rejected)++;
    }
    free(data);
    return ok;
}

int main(int argc, char **argv)
{
    int replayed = 0;
    int rejected = 0;
    for (int a = 1; a < argc; a++) {
        struct stat info;
        if (stat(argv[a], &info) != 0) {
            fprintf(stderr, "no such input: %s\n", argv[a]);
            return 1;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (!replay_file(argv[a], &rejected))
                return 1;
            replayed++;
            continue;
        }
        dirent **entries = nullptr;
        int count = scandir(argv[a], &entries, nullptr, alphasort);
        if (count < 0) {
            fprintf(stderr, "cannot list %s\n", argv[a]);
            return 1;
        }
        bool ok = true;
        for (int i = 0; i < count; i++) {
            char path[PATH_SIZE];
            snprintf(path, sizeof path, "%s/%s", argv[a], entries[i]->d_name);
            struct stat entry;
            if (ok && entries[i]->d_name[0] != '.' && stat(path, &entry) == 0 && S_ISREG(entry.st_mode)) {
                ok = replay_file(path, &rejected);
                replayed++;
            }
            free(entries[i]);
        }
        free(entries);
        if (!ok)
            return 1;
    }
    printf("%d inputs replayed, %d rejected\n", replayed, rejected);
    return replayed > 0 && rejected == 0 ? 0 : 1;
}
