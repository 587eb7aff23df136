/* A small Markdown-like renderer to HTML (marker "markdown"): ATX headings
 * with ids made from their lowercased text, paragraphs, "-" and "*" lists,
 * fenced code blocks, `code`, *emphasis*, **strong**, [links](url) and
 * named character references (&eacute;), looked up in the HTML5 list
 * (md_tables.h, written by gen_tables.py with a lowercase table of every
 * code point). */
#define MARKERS "[\"markdown\"]"
#include "kivo_module.h"
#include "md_tables.h"

/* Compares the n bytes of a, which need no terminator, with the terminated b, in unsigned byte
   order. It returns 1 when b ends first and -1 when a is a proper prefix of b. For example, a =
   "amp" with n = 3 against b = "ampx" gives -1. */
static int cmp_name(const unsigned char* a, size_t n, const char* b) {
  for (size_t i = 0; i < n; ++i) {
    if (!b[i]) return 1;
    if (a[i] != (unsigned char)b[i]) return a[i] < (unsigned char)b[i] ? -1 : 1;
  }
  return b[n] ? -1 : 0;
}

/* The UTF-8 text of entity `name` (without & and ;), or 0. */
static const char* entity(const unsigned char* name, size_t n) {
  /* Binary search over entity_at offsets into entity_blob. It needs the names sorted in the same
     byte order cmp_name uses. */
  size_t lo = 0, hi = ENTITY_COUNT;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const char* e = entity_blob + entity_at[mid];
    int c = cmp_name(name, n, e);
    /* The replacement text is stored right after the matched name's terminating byte. */
    if (c == 0) return e + slen(e) + 1;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return 0;
}

/* Escapes only the four bytes below. Every other byte, including each byte of a multibyte UTF-8
   sequence, is copied unchanged. */
static void put_escaped(struct buf* o, const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case '&':
        puts_(o, "&amp;");
        break;
      case '<':
        puts_(o, "&lt;");
        break;
      case '>':
        puts_(o, "&gt;");
        break;
      case '"':
        puts_(o, "&quot;");
        break;
      default:
        putc_(o, s[i]);
    }
  }
}

/* Returns the first index at or after from where pat occurs in s[0, n), or (size_t)-1 when there
   is none. */
static size_t find(const unsigned char* s, size_t n, size_t from, const char* pat) {
  size_t k = slen(pat);
  for (size_t i = from; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k && s[i + j] == (unsigned char)pat[j]) ++j;
    if (j == k) return i;
  }
  return (size_t)-1;
}

/* At each position it tries, in order, a code span, strong, emphasis, a link and an entity;
   otherwise it copies one escaped byte. Strong, emphasis and link text are formatted recursively,
   but code span text is only escaped. */
static void inline_text(struct buf* o, const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t close;
    /* A backtick with no closing backtick falls through to the last branch and is written
       literally. */
    if (c == '`' && (close = find(s, n, i + 1, "`")) != (size_t)-1) {
      puts_(o, "<code>");
      put_escaped(o, s + i + 1, close - i - 1);
      puts_(o, "</code>");
      i = close + 1;
    } else if (c == '*' && i + 1 < n && s[i + 1] == '*' && (close = find(s, n, i + 2, "**")) != (size_t)-1) {
      puts_(o, "<strong>");
      inline_text(o, s + i + 2, close - i - 2);
      puts_(o, "</strong>");
      i = close + 2;
    } else if (c == '*' && (close = find(s, n, i + 1, "*")) != (size_t)-1 && close > i + 1) {
      puts_(o, "<em>");
      inline_text(o, s + i + 1, close - i - 1);
      puts_(o, "</em>");
      i = close + 1;
    } else if (c == '[' && (close = find(s, n, i + 1, "](")) != (size_t)-1) {
      size_t end = find(s, n, close + 2, ")");
      if (end == (size_t)-1) {
        put_escaped(o, s + i, 1);
        ++i;
        continue;
      }
      puts_(o, "<a href=\"");
      put_escaped(o, s + close + 2, end - close - 2);
      puts_(o, "\">");
      inline_text(o, s + i + 1, close - i - 1);
      puts_(o, "</a>");
      i = end + 1;
    } else if (c == '&') {
      size_t semi = i + 1;
      while (semi < n && semi - i <= 32 &&
             ((s[semi] | 32) >= 'a' && (s[semi] | 32) <= 'z' || (s[semi] >= '0' && s[semi] <= '9')))
        ++semi;
      const char* text = semi < n && s[semi] == ';' ? entity(s + i + 1, semi - i - 1) : 0;
      if (text) {
        /* The entity's text is escaped again, so "&amp;" looks up to "&" and is written as
           "&amp;". */
        put_escaped(o, (const unsigned char*)text, slen(text));
        i = semi + 1;
      } else {
        puts_(o, "&amp;");
        ++i;
      }
    } else {
      put_escaped(o, s + i, 1);
      ++i;
    }
  }
}

/* Decodes leniently: the length comes from the lead byte alone, and continuation bytes are masked
   to 6 bits without being checked. A sequence cut off by n is taken as its lead byte alone. For
   example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. */
static uint32_t next_cp(const unsigned char* s, size_t n, size_t* i) {
  uint32_t c = s[*i];
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (*i + (size_t)len > n) len = 1;
  if (len > 1) c &= 0x3Fu >> (len - 1);
  for (int k = 1; k < len; ++k) c = c << 6 | (s[*i + (size_t)k] & 63u);
  *i += (size_t)len;
  return c;
}

/* The id of a heading: its text lowercased, runs of other than letters and
 * digits as one "-". */
static void put_slug(struct buf* o, const unsigned char* s, size_t n) {
  size_t i = 0;
  int dash = 0;
  while (i < n) {
    uint32_t c = next_cp(s, n, &i);
    /* Two-level table: lower_index picks a block, and the lower_data entry is added to c. Values
       at or above 0x110000, which lead bytes from F5 up can produce, are left unchanged. */
    if (c < 0x110000) c += lower_data[(uint32_t)lower_index[c / LOWER_BLOCK] * LOWER_BLOCK + c % LOWER_BLOCK];
    /* Every code point from 0x80 up counts as a word character, so non-ASCII text stays in the id. */
    int word = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word) {
      dash = 1;
      continue;
    }
    /* A dash is written only between two words: never right after the opening quote that run
       writes, and never at the end. For example, "Hello, World!" gives "hello-world". */
    if (dash && o->len && o->p[o->len - 1] != '"') putc_(o, '-');
    dash = 0;
    put_utf8(o, c);
  }
}

/* A line-by-line state machine with one open block at a time: a paragraph, a list or a fenced code
   block. Lines are split on "\n" only. Any block still open at the end of the input is closed
   after the loop. */
static int run(const char* marker, const unsigned char* arg0, size_t arg0_len, const unsigned char* in,
               size_t n, struct buf* out) {
  (void)marker;
  (void)arg0;
  (void)arg0_len;
  enum { NONE, PARA, LIST, CODE } state = NONE;
  size_t i = 0;
  while (i < n) {
    size_t end = i;
    while (end < n && in[end] != '\n') ++end;
    const unsigned char* line = in + i;
    size_t len = end - i;
    /* i can become n + 1 when the last line has no newline, and that ends the loop. */
    i = end + 1;
    if (state == CODE) {
      /* Any line starting with three backticks closes the fence; the rest of that line is dropped. */
      if (len >= 3 && line[0] == '`' && line[1] == '`' && line[2] == '`') {
        puts_(out, "</code></pre>\n");
        state = NONE;
      } else {
        put_escaped(out, line, len);
        putc_(out, '\n');
      }
      continue;
    }
    int blank = 1;
    for (size_t k = 0; k < len; ++k) blank &= line[k] == ' ' || line[k] == '\t';
    int item = len >= 2 && (line[0] == '-' || line[0] == '*') && line[1] == ' ';
    int fence = len >= 3 && line[0] == '`' && line[1] == '`' && line[2] == '`';
    size_t level = 0;
    while (level < len && level < 7 && line[level] == '#') ++level;
    int heading = level >= 1 && level <= 6 && level < len && line[level] == ' ';
    /* An open paragraph ends at a blank line, a list item, a fence or a heading. A list ends at
       any line that is not an item, a blank line included, so a blank line between items gives two
       lists. */
    if ((state == PARA && (blank || item || fence || heading)) || (state == LIST && !item)) {
      puts_(out, state == PARA ? "</p>\n" : "</ul>\n");
      state = NONE;
    }
    if (blank) continue;
    if (fence) {
      puts_(out, "<pre><code>");
      state = CODE;
    } else if (heading) {
      char open[] = "<h0 id=\"";
      open[2] = (char)('0' + level);
      puts_(out, open);
      put_slug(out, line + level + 1, len - level - 1);
      puts_(out, "\">");
      inline_text(out, line + level + 1, len - level - 1);
      char close[] = "</h0>\n";
      close[3] = (char)('0' + level);
      puts_(out, close);
    } else if (item) {
      if (state != LIST) puts_(out, "<ul>\n");
      state = LIST;
      puts_(out, "<li>");
      inline_text(out, line + 2, len - 2);
      puts_(out, "</li>\n");
    } else {
      /* Consecutive paragraph lines are joined with a newline inside a single <p>. */
      puts_(out, state == PARA ? "\n" : "<p>");
      state = PARA;
      inline_text(out, line, len);
    }
  }
  if (state == PARA) puts_(out, "</p>\n");
  if (state == LIST) puts_(out, "</ul>\n");
  if (state == CODE) puts_(out, "</code></pre>\n");
  return 0;
}
