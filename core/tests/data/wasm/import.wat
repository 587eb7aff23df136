;; Imports a host function, which is never provided.
(module
  (import "env" "log" (func $log (param i32)))
  (memory (export "memory") 1)
  (func (export "kivo_markers") (result i64) (i64.const 0)))
