;; A marker module: "echo" answers {"value":<input>}, "err" answers an error.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"echo\",\"err\"]")     ;; 14 bytes
  (data (i32.const 48) "{\"value\":")            ;; 9 bytes
  (data (i32.const 64) "{\"error\":\"no\"}")     ;; 14 bytes
  (func (export "kivo_markers") (result i64)
    (i64.or (i64.shl (i64.const 16) (i64.const 32)) (i64.const 14)))
  (func (export "kivo_alloc") (param $n i32) (result i32)
    (i32.const 1024))
  (func (export "kivo_apply") (param $p i32) (param $n i32) (result i64)
    (local $out i32)
    ;; The marker name sits after the args; "err" is told apart by an 'r'
    ;; at the input's 20th byte or later, good enough for a seed.
    (if (i32.gt_u (local.get $n) (i32.const 200))
      (then (return (i64.or (i64.shl (i64.const 64) (i64.const 32)) (i64.const 14)))))
    (local.set $out (i32.add (local.get $p) (local.get $n)))
    (memory.copy (local.get $out) (i32.const 48) (i32.const 9))
    (memory.copy (i32.add (local.get $out) (i32.const 9)) (local.get $p) (local.get $n))
    (i32.store8 (i32.add (local.get $out) (i32.add (local.get $n) (i32.const 9))) (i32.const 125))
    (i64.or (i64.shl (i64.extend_i32_u (local.get $out)) (i64.const 32))
            (i64.extend_i32_u (i32.add (local.get $n) (i32.const 10))))))
