/* The marker-module side of the calling convention, for the benchmark
 * modules: a bump allocator over linear memory (every call gets a fresh
 * instance, so nothing is ever freed), kivo_alloc, reading the "value"
 * string out of the input object, and writing {"value": "..."} or
 * {"error": "..."} back. A module defines MARKERS (its JSON list) and
 *   static int run(const char *marker, const char *arg0, size_t arg0_len,
 *                  const unsigned char *in, size_t n, struct buf *out);
 * which appends its result text to `out` and returns 0, or returns non-zero
 * with an error text in `out`.
 *
 * Built for wasm32 (clang --target=wasm32 -nostdlib) or natively for the
 * reference run (native_main.c), where memory is a static arena. */
#ifndef KIVO_MODULE_H
#define KIVO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__wasm__)
#define EXPORT(name) __attribute__((export_name(name)))
#else
#define EXPORT(name)
#endif

/* ---- memory ---------------------------------------------------------- */

#if defined(__wasm__)
extern unsigned char __heap_base;
static uintptr_t heap_top;

static void* kalloc(size_t n) {
  if (!heap_top) heap_top = (uintptr_t)&__heap_base;
  uintptr_t at = (heap_top + 15) & ~(uintptr_t)15;
  uintptr_t end = at + n;
  uintptr_t have = __builtin_wasm_memory_size(0) * 65536u;
  if (end > have) {
    size_t pages = (end - have + 65535) / 65536;
    if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) __builtin_trap();
  }
  heap_top = end;
  return (void*)at;
}
#else
static unsigned char arena[64 << 20];
static size_t arena_top;
static void* kalloc(size_t n) {
  size_t at = (arena_top + 15) & ~(size_t)15;
  if (at + n > sizeof arena) __builtin_trap();
  arena_top = at + n;
  return arena + at;
}
void kivo_reset(void) { arena_top = 0; }
#endif

#define kcopy(d, s, n) __builtin_memcpy((d), (s), (n))
#define kfill(d, v, n) __builtin_memset((d), (v), (n))

/* ---- output ---------------------------------------------------------- */

struct buf {
  unsigned char* p;
  size_t len, cap;
};

static void buf_need(struct buf* b, size_t more) {
  if (b->len + more <= b->cap) return;
  size_t cap = b->cap ? b->cap * 2 : 256;
  while (cap < b->len + more) cap *= 2;
  unsigned char* p = kalloc(cap);
  if (b->len) kcopy(p, b->p, b->len);
  b->p = p;
  b->cap = cap;
}
static void put(struct buf* b, const void* s, size_t n) {
  buf_need(b, n);
  kcopy(b->p + b->len, s, n);
  b->len += n;
}
static void putc_(struct buf* b, unsigned char c) {
  buf_need(b, 1);
  b->p[b->len++] = c;
}
static void puts_(struct buf* b, const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  put(b, s, n);
}
static void put_u64(struct buf* b, uint64_t v) {
  char t[24];
  int n = 0;
  do {
    t[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) putc_(b, (unsigned char)t[--n]);
}
static void put_hex(struct buf* b, const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  buf_need(b, 2 * n);
  for (size_t i = 0; i < n; ++i) {
    b->p[b->len++] = (unsigned char)digits[p[i] >> 4];
    b->p[b->len++] = (unsigned char)digits[p[i] & 15];
  }
}

/* ---- JSON ------------------------------------------------------------ */

static size_t slen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

static int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void put_utf8(struct buf* b, uint32_t c) {
  if (c < 0x80) {
    putc_(b, (unsigned char)c);
  } else if (c < 0x800) {
    putc_(b, (unsigned char)(0xC0 | c >> 6));
    putc_(b, (unsigned char)(0x80 | (c & 63)));
  } else if (c < 0x10000) {
    putc_(b, (unsigned char)(0xE0 | c >> 12));
    putc_(b, (unsigned char)(0x80 | (c >> 6 & 63)));
    putc_(b, (unsigned char)(0x80 | (c & 63)));
  } else {
    putc_(b, (unsigned char)(0xF0 | c >> 18));
    putc_(b, (unsigned char)(0x80 | (c >> 12 & 63)));
    putc_(b, (unsigned char)(0x80 | (c >> 6 & 63)));
    putc_(b, (unsigned char)(0x80 | (c & 63)));
  }
}

/* Decodes the JSON string starting at p (after its opening quote) into
 * out; returns the position after the closing quote, or 0. */
static const unsigned char* json_string(const unsigned char* p, const unsigned char* end, struct buf* out) {
  while (p < end && *p != '"') {
    if (*p != '\\') {
      const unsigned char* q = p;
      while (q < end && *q != '"' && *q != '\\') ++q;
      put(out, p, (size_t)(q - p));
      p = q;
      continue;
    }
    if (++p >= end) return 0;
    unsigned char e = *p++;
    switch (e) {
      case 'n':
        putc_(out, '\n');
        break;
      case 't':
        putc_(out, '\t');
        break;
      case 'r':
        putc_(out, '\r');
        break;
      case 'b':
        putc_(out, '\b');
        break;
      case 'f':
        putc_(out, '\f');
        break;
      case 'u': {
        if (end - p < 4) return 0;
        uint32_t c = 0;
        for (int i = 0; i < 4; ++i) c = c << 4 | (uint32_t)hexval(p[i]);
        p += 4;
        if (c >= 0xD800 && c < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          uint32_t lo = 0;
          for (int i = 0; i < 4; ++i) lo = lo << 4 | (uint32_t)hexval(p[2 + i]);
          p += 6;
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, c);
        break;
      }
      default:
        putc_(out, e);
    }
  }
  return p < end ? p + 1 : 0;
}

/* The string after `key` (e.g. ",\"value\":\"") in the input; a raw quote
 * only occurs in JSON as syntax, so a match cannot lie inside a string. */
static int json_field(const unsigned char* in, size_t n, const char* key, struct buf* out) {
  size_t k = slen(key);
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && in[i + j] == (unsigned char)key[j]) ++j;
    if (j == k) return json_string(in + i + k, in + n, out) != 0;
  }
  return 0;
}

static void put_json_string(struct buf* b, const unsigned char* s, size_t n) {
  static const char digits[] = "0123456789abcdef";
  putc_(b, '"');
  buf_need(b, n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      putc_(b, '\\');
      putc_(b, c);
    } else if (c < 0x20) {
      put(b, "\\u00", 4);
      putc_(b, (unsigned char)digits[c >> 4]);
      putc_(b, (unsigned char)digits[c & 15]);
    } else {
      putc_(b, c);
    }
  }
  putc_(b, '"');
}

/* ---- the exports ----------------------------------------------------- */

static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out);

static uint64_t packed(const unsigned char* p, size_t n) {
  return (uint64_t)(uintptr_t)p << 32 | (uint64_t)n;
}

EXPORT("kivo_alloc") void* kivo_alloc(int n) { return kalloc(n > 0 ? (size_t)n : 1); }

EXPORT("kivo_markers") uint64_t kivo_markers(void) {
  static const char list[] = MARKERS;
  return packed((const unsigned char*)list, sizeof list - 1);
}

EXPORT("kivo_apply") uint64_t kivo_apply(const unsigned char* in, int n) {
  struct buf marker = {0}, value = {0}, arg = {0}, result = {0}, out = {0};
  if (!json_field(in, (size_t)n, "\"marker\":\"", &marker) ||
      !json_field(in, (size_t)n, ",\"value\":\"", &value)) {
    put(&out, "{\"error\":\"bad input\"}", 21);
    return packed(out.p, out.len);
  }
  json_field(in, (size_t)n, "\"args\":[\"", &arg);
  putc_(&marker, 0);
  putc_(&arg, 0);
  int failed = run((const char*)marker.p, arg.p, arg.len - 1, value.p, value.len, &result);
  put(&out, failed ? "{\"error\":" : "{\"value\":", 9);
  put_json_string(&out, result.p, result.len);
  putc_(&out, '}');
  return packed(out.p, out.len);
}

#endif
