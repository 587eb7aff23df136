;; Declares an empty marker list.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "[]")
  (func (export "kivo_markers") (result i64) (i64.const 68719476738)))
