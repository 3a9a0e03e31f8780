// timed.cpp - runs a command with its standard output to /dev/null and
// prints, on one line, its wall time and its cpu time (user and system) in
// milliseconds, to a thousandth, and its peak resident size in KiB: what
// bench/run.sh measures each run by. The program is linked statically, and
// small, so that the peak it reports is the command's own (the system
// counts the forked child's pages before the exec too).
//
//   timed COMMAND [ARG...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double ms(const struct timeval &t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double ms(const struct timespec &t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: timed COMMAND [ARG...]\n", stderr);
    return 2;
  }
  struct timespec start;
  struct timespec end;
  (void)clock_gettime(CLOCK_MONOTONIC, &start); // cannot fail for this clock
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
      _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    std::perror("timed");
    return 2;
  }
  (void)clock_gettime(CLOCK_MONOTONIC, &end);
  std::printf("%.3f %.3f %ld\n", ms(end) - ms(start), ms(usage.ru_utime) + ms(usage.ru_stime),
              usage.ru_maxrss);
  // The command's own status is not the measure's: a refused run ends with 1.
  return WIFEXITED(status) && WEXITSTATUS(status) >= 126 ? 1 : 0;
}
