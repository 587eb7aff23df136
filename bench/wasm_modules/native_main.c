/* The native reference build of a benchmark module: runs its kivo_apply on
 * the same JSON input as the host would pass, `repeat` times, and prints the
 * output text once and the time per call on stderr.
 * Usage: MODULE-native INPUT.json REPEAT */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

void* kivo_alloc(int n);
unsigned long long kivo_apply(const unsigned char* in, int n);
void kivo_reset(void);

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  static unsigned char input[1 << 22];
  size_t n = fread(input, 1, sizeof input, f);
  fclose(f);
  int repeat = atoi(argv[2]);
  unsigned long long r = 0;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < repeat; ++i) {
    kivo_reset();
    unsigned char* p = kivo_alloc((int)n);
    for (size_t k = 0; k < n; ++k) p[k] = input[k];
    r = kivo_apply(p, (int)n);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
  fwrite((const void*)(unsigned long)(r >> 32), 1, r & 0xFFFFFFFFu, stdout);
  fprintf(stderr, "%.9f\n", s / repeat);
  return 0;
}
