;; Claims the built-in names "sort", "replace" and "sum" and the reserved
;; names "env", "calc" and "default"; every call answers {"value":<input>},
;; so a test sees which marker, arguments and value reached the module.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[\"sort\",\"replace\",\"sum\",\"env\",\"calc\",\"default\"]")  ;; 47 bytes
  (data (i32.const 80) "{\"value\":")  ;; 9 bytes

  (func (export "kivo_markers") (result i64)
    (i64.or (i64.shl (i64.const 16) (i64.const 32)) (i64.const 47)))

  (func (export "kivo_alloc") (param $n i32) (result i32)
    (i32.const 1024))

  (func (export "kivo_apply") (param $p i32) (param $n i32) (result i64)
    (local $out i32)
    (local.set $out (i32.add (local.get $p) (local.get $n)))
    (memory.copy (local.get $out) (i32.const 80) (i32.const 9))
    (memory.copy (i32.add (local.get $out) (i32.const 9)) (local.get $p) (local.get $n))
    (i32.store8 (i32.add (local.get $out) (i32.add (local.get $n) (i32.const 9))) (i32.const 125))
    (i64.or (i64.shl (i64.extend_i32_u (local.get $out)) (i64.const 32))
            (i64.extend_i32_u (i32.add (local.get $n) (i32.const 10)))))
)
