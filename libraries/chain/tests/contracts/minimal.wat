;; Does nothing for every action.
(module
  (func (export "apply") (param i64 i64 i64)))
