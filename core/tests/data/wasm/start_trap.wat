;; The start function traps during instantiation.
(module
  (memory (export "memory") 1)
  (func $start unreachable)
  (start $start)
  (func (export "kivo_markers") (result i64) (i64.const 0)))
