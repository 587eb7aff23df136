;; Exports kivo_markers with the wrong signature.
(module
  (memory (export "memory") 1)
  (func (export "kivo_markers") (param i32) (result i64) (i64.const 0)))
