;; A small token: one balance row (primary key 0, 8 bytes) per account, in the scope of the
;; account, in the receiver's table "accounts"; rows are paid by the token account.
;;   issue    (to, amount): the token account's authority; adds to `to`.
;;   transfer (from, to, amount): `from`'s authority; moves the amount, refusing overdrafts,
;;            and notifies both accounts.
(module
  (import "env" "require_auth" (func $require_auth (param i64)))
  (import "env" "read_action_data" (func $read_action_data (param i32 i32) (result i32)))
  (import "env" "require_recipient" (func $require_recipient (param i64)))
  (import "env" "korvo_assert" (func $korvo_assert (param i32 i32)))
  (import "env" "db_find_i64" (func $db_find_i64 (param i64 i64 i64 i64) (result i32)))
  (import "env" "db_get_i64" (func $db_get_i64 (param i32 i32 i32) (result i32)))
  (import "env" "db_update_i64" (func $db_update_i64 (param i32 i64 i32 i32)))
  (import "env" "db_store_i64" (func $db_store_i64 (param i64 i64 i64 i64 i32 i32) (result i32)))
  (memory 1)
  (data (i32.const 128) "overdrawn balance\00")
  (data (i32.const 160) "no balance\00")
  (data (i32.const 176) "short action data\00")
  ;; "accounts" as a name
  (global $accounts i64 (i64.const 3607749779137757184))
  ;; "issue" and "transfer"
  (global $issue i64 (i64.const 8516769789752901632))
  (global $transfer i64 (i64.const 14829575313431724032))

  ;; Adds `delta` (may wrap for a debit checked by the caller) to the balance of `owner`,
  ;; creating the row when there is none.
  (func $add (param $self i64) (param $owner i64) (param $delta i64)
    (local $itr i32)
    (local.set $itr (call $db_find_i64 (local.get $self) (local.get $owner) (global.get $accounts) (i64.const 0)))
    (if (i32.lt_s (local.get $itr) (i32.const 0))
      (then
        (i64.store (i32.const 64) (local.get $delta))
        (drop (call $db_store_i64 (local.get $owner) (global.get $accounts) (local.get $self) (i64.const 0)
                                  (i32.const 64) (i32.const 8))))
      (else
        (drop (call $db_get_i64 (local.get $itr) (i32.const 64) (i32.const 8)))
        (i64.store (i32.const 64) (i64.add (i64.load (i32.const 64)) (local.get $delta)))
        (call $db_update_i64 (local.get $itr) (i64.const 0) (i32.const 64) (i32.const 8)))))

  (func (export "apply") (param $receiver i64) (param $code i64) (param $action i64)
    (local $itr i32)
    (if (i64.ne (local.get $receiver) (local.get $code)) (then (return)))
    (call $korvo_assert (i32.ge_s (call $read_action_data (i32.const 0) (i32.const 24)) (i32.const 16))
                        (i32.const 176))
    (if (i64.eq (local.get $action) (global.get $issue))
      (then
        (call $require_auth (local.get $receiver))
        (call $add (local.get $receiver) (i64.load (i32.const 0)) (i64.load (i32.const 8)))
        (return)))
    (if (i64.eq (local.get $action) (global.get $transfer))
      (then
        (call $require_auth (i64.load (i32.const 0)))
        (local.set $itr (call $db_find_i64 (local.get $receiver) (i64.load (i32.const 0)) (global.get $accounts)
                                           (i64.const 0)))
        (call $korvo_assert (i32.ge_s (local.get $itr) (i32.const 0)) (i32.const 160))
        (drop (call $db_get_i64 (local.get $itr) (i32.const 64) (i32.const 8)))
        (call $korvo_assert (i64.ge_u (i64.load (i32.const 64)) (i64.load (i32.const 16))) (i32.const 128))
        (call $add (local.get $receiver) (i64.load (i32.const 0)) (i64.sub (i64.const 0) (i64.load (i32.const 16))))
        (call $add (local.get $receiver) (i64.load (i32.const 8)) (i64.load (i32.const 16)))
        (call $require_recipient (i64.load (i32.const 0)))
        (call $require_recipient (i64.load (i32.const 8)))))))
