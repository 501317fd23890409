// Lines per second through the log library's file output, against a plain
// fprintf + fflush of lines of the same shape and length to a file in the
// same directory, measured in the same run. The logger syncs lines to the
// device in groups; with its one-sync-per-line setting it is set against a
// second peer that does fprintf + fflush + fsync.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "elog.h"

namespace fs = std::filesystem;

static const char* kPayload = "sector read ok lba:%u count:%u result:%d";

static void TimeText(char* out, size_t size)
{
    struct timeval tv;
    struct tm tm;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    snprintf(out, size, "%4d-%02d-%02d %02d:%02d:%02d:%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec, (long)(tv.tv_usec / 1000));
}

static double PlainRun(const char* path, int lines, bool sync)
{
    FILE* f = fopen(path, "a+");
    if (f == nullptr) {
        perror(path);
        exit(1);
    }
    char ts[64];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; i++) {
        TimeText(ts, sizeof(ts));
        fprintf(f, "I/UKEY     [%s] ", ts);
        fprintf(f, kPayload, (unsigned)i, 8u, 0);
        fputc('\n', f);
        fflush(f);
        if (sync) fsync(fileno(f));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fclose(f);
    return lines / secs;
}

static double ElogRun(int lines)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; i++) elog_i("UKEY", kPayload, (unsigned)i, 8u, 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return lines / secs;
}

int main(int argc, char** argv)
{
    int lines = argc > 1 ? atoi(argv[1]) : 2000;
    fs::path old = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "bench_elog_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    fs::current_path(tmpl);

    // Silence the set-up messages on standard output.
    FILE* saved = stdout;
    stdout = fopen("/dev/null", "w");
    elog_user_init();
    fclose(stdout);
    stdout = saved;

    // Warm-up of every path, then the measurements.
    ElogRun(200);
    PlainRun("plain.log", 200, false);
    PlainRun("plain_sync.log", 200, true);
    double elog_rate = ElogRun(lines);
    double plain_rate = PlainRun("plain.log", lines, false);
    elog_file_set_sync_each_line(true);
    double elog_each_rate = ElogRun(lines);
    elog_file_set_sync_each_line(false);
    double sync_rate = PlainRun("plain_sync.log", lines, true);
    elog_deinit();

    uintmax_t elog_bytes = fs::file_size("log/elog_file.log");
    uintmax_t plain_bytes = fs::file_size("plain.log");
    printf("bench_elog: %d lines of about %ju bytes each\n", lines, elog_bytes / (2 * lines + 200));
    printf("  elog, grouped syncs       %10.0f lines/s\n", elog_rate);
    printf("  fprintf+fflush            %10.0f lines/s   (elog grouped/peer = %.3f)\n", plain_rate,
           elog_rate / plain_rate);
    printf("  elog, one sync per line   %10.0f lines/s\n", elog_each_rate);
    printf("  fprintf+fflush+fsync      %10.0f lines/s   (elog per line/peer = %.3f)\n", sync_rate,
           elog_each_rate / sync_rate);
    // Both runs of the logger went into one file; each plain run into its own.
    double elog_len = double(elog_bytes) / (2 * lines + 200), plain_len = double(plain_bytes) / (lines + 200);
    if (elog_len < plain_len * 0.95 || elog_len > plain_len * 1.05) {
        printf("  (line lengths differ: elog %.1f bytes, plain %.1f bytes)\n", elog_len, plain_len);
    }
    fs::current_path(old);
    fs::remove_all(tmpl);
    return 0;
}
