;; Text markers for KIVO documents.
;;
;;   title:upper  Hello, world      ->  "HELLO, WORLD"
;;   path:slug    Hello, World 2!   ->  "hello-world-2"
;;
;; Calling convention: the host calls kivo_alloc(n), writes the n-byte JSON
;; input {"args":[...],"marker":"...","value":"..."} at the pointer it got
;; back, then calls kivo_apply(pointer, n). The answer {"value":"..."} is
;; written right after the input; the i64 result packs its pointer (upper
;; 32 bits) and length (lower 32 bits). Every call runs in a fresh instance,
;; so the module needs no allocator beyond this fixed layout:
;;
;;   0 .. 1023      constant texts
;;   1024 ..        input (n bytes), then the output (at most n + 12 bytes)
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"slug\",\"upper\"]")  ;; 16 bytes
  (data (i32.const 64) "\"marker\":\"")         ;; 10 bytes
  (data (i32.const 80) "\"value\":\"")          ;; 9 bytes
  (data (i32.const 96) "{\"value\":\"")         ;; 10 bytes

  (global $heap i32 (i32.const 1024))

  (func $pack (param $ptr i32) (param $len i32) (result i64)
    (i64.or (i64.shl (i64.extend_i32_u (local.get $ptr)) (i64.const 32))
            (i64.extend_i32_u (local.get $len))))

  (func (export "kivo_markers") (result i64)
    (call $pack (i32.const 16) (i32.const 16)))

  ;; Room for the input and the answer after it; -1 when memory cannot grow
  ;; that far (the host then reports the failed write).
  (func (export "kivo_alloc") (param $n i32) (result i32)
    (local $end i32) (local $have i32)
    (local.set $end (i32.add (global.get $heap)
                             (i32.add (i32.shl (local.get $n) (i32.const 1)) (i32.const 64))))
    (local.set $have (i32.shl (memory.size) (i32.const 16)))
    (if (i32.gt_u (local.get $end) (local.get $have))
      (then
        (if (i32.eq (memory.grow
                      (i32.shr_u (i32.add (i32.sub (local.get $end) (local.get $have)) (i32.const 65535))
                                 (i32.const 16)))
                    (i32.const -1))
          (then (return (i32.const -1))))))
    (global.get $heap))

  ;; 1 when the m bytes at a and b are equal.
  (func $eq (param $a i32) (param $b i32) (param $m i32) (result i32)
    (block $differ
      (loop $next
        (if (i32.eqz (local.get $m)) (then (return (i32.const 1))))
        (br_if $differ (i32.ne (i32.load8_u (local.get $a)) (i32.load8_u (local.get $b))))
        (local.set $a (i32.add (local.get $a) (i32.const 1)))
        (local.set $b (i32.add (local.get $b) (i32.const 1)))
        (local.set $m (i32.sub (local.get $m) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  ;; Address just past the first occurrence of the m-byte text at pat in
  ;; [p, p + n), or 0. Inside JSON strings every quote is escaped, so the
  ;; member names searched for cannot be found inside a string.
  (func $find (param $p i32) (param $n i32) (param $pat i32) (param $m i32) (result i32)
    (local $i i32) (local $last i32)
    (if (i32.lt_u (local.get $n) (local.get $m)) (then (return (i32.const 0))))
    (local.set $last (i32.sub (i32.add (local.get $p) (local.get $n)) (local.get $m)))
    (local.set $i (local.get $p))
    (block $none
      (loop $scan
        (br_if $none (i32.gt_u (local.get $i) (local.get $last)))
        (if (call $eq (local.get $i) (local.get $pat) (local.get $m))
          (then (return (i32.add (local.get $i) (local.get $m)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.const 0))

  ;; Copies the JSON string body [i, end) to o with ASCII letters upper-cased;
  ;; escape sequences are copied unchanged. Returns the new output end.
  (func $upper (param $i i32) (param $end i32) (param $o i32) (result i32)
    (local $c i32)
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $end)))
        (local.set $c (i32.load8_u (local.get $i)))
        (if (i32.eq (local.get $c) (i32.const 92))  ;; backslash: keep it and the next byte
          (then
            (i32.store8 (local.get $o) (local.get $c))
            (local.set $o (i32.add (local.get $o) (i32.const 1)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (local.set $c (i32.load8_u (local.get $i))))
          (else
            (if (i32.lt_u (i32.sub (local.get $c) (i32.const 97)) (i32.const 26))  ;; a..z
              (then (local.set $c (i32.sub (local.get $c) (i32.const 32)))))))
        (i32.store8 (local.get $o) (local.get $c))
        (local.set $o (i32.add (local.get $o) (i32.const 1)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $o))

  ;; Writes the slug of the JSON string body [i, end) to o: ASCII letters
  ;; lower-cased and digits kept; every run of other bytes (escapes and
  ;; non-ASCII included) becomes one "-" between words, none at the ends.
  ;; Returns the new output end.
  (func $slug (param $i i32) (param $end i32) (param $o i32) (result i32)
    (local $c i32) (local $start i32) (local $gap i32)
    (local.set $start (local.get $o))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $end)))
        (local.set $c (i32.load8_u (local.get $i)))
        (if (i32.eq (local.get $c) (i32.const 92))
          (then
            ;; \uXXXX is six bytes, every other escape two.
            (local.set $i (i32.add (local.get $i)
              (select (i32.const 6) (i32.const 2)
                      (i32.eq (i32.load8_u offset=1 (local.get $i)) (i32.const 117)))))
            (local.set $gap (i32.const 1))
            (br $next)))
        (if (i32.lt_u (i32.sub (local.get $c) (i32.const 65)) (i32.const 26))  ;; A..Z
          (then (local.set $c (i32.add (local.get $c) (i32.const 32)))))
        (if (i32.or (i32.lt_u (i32.sub (local.get $c) (i32.const 97)) (i32.const 26))   ;; a..z
                    (i32.lt_u (i32.sub (local.get $c) (i32.const 48)) (i32.const 10)))  ;; 0..9
          (then
            (if (i32.and (local.get $gap) (i32.gt_u (local.get $o) (local.get $start)))
              (then
                (i32.store8 (local.get $o) (i32.const 45))
                (local.set $o (i32.add (local.get $o) (i32.const 1)))))
            (local.set $gap (i32.const 0))
            (i32.store8 (local.get $o) (local.get $c))
            (local.set $o (i32.add (local.get $o) (i32.const 1))))
          (else (local.set $gap (i32.const 1))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $o))

  (func (export "kivo_apply") (param $p i32) (param $n i32) (result i64)
    (local $marker i32) (local $value i32) (local $end i32) (local $out i32) (local $o i32)
    (local.set $marker (call $find (local.get $p) (local.get $n) (i32.const 64) (i32.const 10)))
    (local.set $value (call $find (local.get $p) (local.get $n) (i32.const 80) (i32.const 9)))
    (if (i32.or (i32.eqz (local.get $marker)) (i32.eqz (local.get $value)))
      (then unreachable))
    ;; The value is the last member: its string ends before the closing "}.
    (local.set $end (i32.sub (i32.add (local.get $p) (local.get $n)) (i32.const 2)))
    (local.set $out (i32.add (local.get $p) (local.get $n)))
    (memory.copy (local.get $out) (i32.const 96) (i32.const 10))
    (local.set $o (i32.add (local.get $out) (i32.const 10)))
    (local.set $o
      (if (result i32) (i32.eq (i32.load8_u (local.get $marker)) (i32.const 117))  ;; "upper"
        (then (call $upper (local.get $value) (local.get $end) (local.get $o)))
        (else (call $slug (local.get $value) (local.get $end) (local.get $o)))))
    (i32.store16 (local.get $o) (i32.const 0x7D22))  ;; "}
    (call $pack (local.get $out) (i32.add (i32.sub (local.get $o) (local.get $out)) (i32.const 2))))
)
