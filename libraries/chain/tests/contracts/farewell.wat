;; Prints "bye" for every run: the replacement of another contract in the tests.
(module
  (import "env" "prints_l" (func $prints_l (param i32 i32)))
  (memory 1)
  (data (i32.const 16) "bye")
  (func (export "apply") (param i64 i64 i64)
    (call $prints_l (i32.const 16) (i32.const 3))))
