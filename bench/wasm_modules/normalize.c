/* Unicode decomposition: markers "nfd" (canonical) and "nfkd"
 * (compatibility) decompose every code point of the value through fully
 * expanded tables and put combining marks in canonical order. The tables
 * (norm_tables.h, several hundred KiB) are written by gen_tables.py. */
#define MARKERS "[\"nfd\",\"nfkd\"]"
#include "kivo_module.h"
#include "norm_tables.h"

static uint32_t lookup32(const uint16_t* index, const uint32_t* data, uint32_t c) {
  return data[(uint32_t)index[c / NORM_BLOCK] * NORM_BLOCK + c % NORM_BLOCK];
}
static uint8_t combining(uint32_t c) {
  return ccc_data[(uint32_t)ccc_index[c / NORM_BLOCK] * NORM_BLOCK + c % NORM_BLOCK];
}

/* The next code point of valid UTF-8 (the host checked the text). */
static uint32_t next_cp(const unsigned char** p) {
  const unsigned char* s = *p;
  uint32_t c = s[0];
  if (c < 0x80) {
    *p = s + 1;
  } else if (c < 0xE0) {
    c = (c & 0x1F) << 6 | (s[1] & 63u);
    *p = s + 2;
  } else if (c < 0xF0) {
    c = (c & 0x0F) << 12 | (s[1] & 63u) << 6 | (s[2] & 63u);
    *p = s + 3;
  } else {
    c = (c & 0x07) << 18 | (s[1] & 63u) << 12 | (s[2] & 63u) << 6 | (s[3] & 63u);
    *p = s + 4;
  }
  return c;
}

static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out) {
  (void)arg0;
  (void)arg0_len;
  const int compat = marker[1] == 'f' && marker[2] == 'k';
  const uint16_t* index = compat ? nfkd_index : nfd_index;
  const uint32_t* data = compat ? nfkd_data : nfd_data;
  // At most 18 code points per code point of the input.
  uint32_t* cps = kalloc((n * 18 + 1) * sizeof(uint32_t));
  size_t m = 0;
  const unsigned char *p = in, *end = in + n;
  while (p < end) {
    uint32_t c = next_cp(&p);
    uint32_t d = lookup32(index, data, c);
    if (!d) {
      cps[m++] = c;
      continue;
    }
    const uint32_t* from = decomp_pool + (d >> 5);
    for (uint32_t k = 0; k < (d & 31); ++k) cps[m++] = from[k];
  }
  // Canonical order: a stable insertion sort of each run of combining marks.
  for (size_t i = 1; i < m; ++i) {
    uint8_t cc = combining(cps[i]);
    if (!cc) continue;
    uint32_t c = cps[i];
    size_t j = i;
    while (j > 0) {
      uint8_t prev = combining(cps[j - 1]);
      if (prev <= cc) break;
      cps[j] = cps[j - 1];
      --j;
    }
    cps[j] = c;
  }
  for (size_t i = 0; i < m; ++i) put_utf8(out, cps[i]);
  return 0;
}
