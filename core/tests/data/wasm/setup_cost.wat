;; What setting up an instance costs: 1,000 table elements, 3 of them set by
;; an active segment, 2 pages of memory and 64 bytes of active data. The
;; second table starts empty; "grow_b" grows it, within the cap on the
;; elements of all tables of an instance.
(module
  (memory 2)
  (table $a 1000 funcref)
  (table $b 0 funcref)
  (func $f)
  (elem (table $a) (i32.const 0) func $f $f $f)
  (data (i32.const 0) "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
  (func (export "grow_b") (param i32) (result i32)
    (table.grow $b (ref.null func) (local.get 0))))
