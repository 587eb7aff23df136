;; Discovery never returns.
(module
  (memory (export "memory") 1)
  (func (export "kivo_markers") (result i64)
    (loop $l (br $l))
    (i64.const 0)))
