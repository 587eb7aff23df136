;; State a call can change, for instances made from a snapshot: memory
;; (bump adds one to a byte), memory size (grow), a global (count, raised by
;; every bump) and a table slot (tset copies slot 0 to the empty slot 1,
;; tnull tells whether slot 1 is still empty). The start function writes
;; 1000 bytes of 0xAB at 100 and sets count to 5, so its work must show in
;; every instance. Tests append a data section with a large active segment.
(module
  (memory (export "memory") 8)
  (global $count (export "count") (mut i32) (i32.const 0))
  (table $t 2 funcref)
  (elem (i32.const 0) func $size)
  (func $start
    (memory.fill (i32.const 100) (i32.const 0xAB) (i32.const 1000))
    (global.set $count (i32.const 5)))
  (start $start)
  (func (export "bump") (param $at i32) (result i32)
    (i32.store8 (local.get $at) (i32.add (i32.load8_u (local.get $at)) (i32.const 1)))
    (global.set $count (i32.add (global.get $count) (i32.const 1)))
    (i32.load8_u (local.get $at)))
  (func (export "grow") (result i32) (memory.grow (i32.const 1)))
  (func $size (export "size") (result i32) (memory.size))
  (func (export "tset") (table.copy $t $t (i32.const 1) (i32.const 0) (i32.const 1)))
  (func (export "tnull") (result i32) (ref.is_null (table.get $t (i32.const 1)))))
