#pragma once
// Payloads of the system account's built-in actions. Each belongs to "korvo" and its action name
// is its type name; the packed form is its fields in order.

#include <korvo/chain/action.hpp>
#include <korvo/chain/authority.hpp>
#include <korvo/chain/name.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

inline name system_account() { return name("korvo"); }

struct newaccount {
   chain::name creator;
   chain::name name;
   authority owner;
   authority active;

   static chain::name get_account() { return system_account(); }
   static chain::name get_name() { return chain::name("newaccount"); }
};

/// Empty code clears the account's code.
struct setcode {
   name account;
   uint8_t vmtype = 0;
   uint8_t vmversion = 0;
   std::vector<char> code;

   static name get_account() { return system_account(); }
   static name get_name() { return name("setcode"); }
};

/// The ABI is kept as opaque bytes; empty removes it.
struct setabi {
   name account;
   std::vector<char> abi;

   static name get_account() { return system_account(); }
   static name get_name() { return name("setabi"); }
};

struct updateauth {
   name account;
   name permission;
   name parent;
   authority auth;

   static name get_account() { return system_account(); }
   static name get_name() { return name("updateauth"); }
   /// Authorization checks decode it with one "error unpacking" entry, their own.
   static constexpr bool decoded_field_by_field = true;
};

struct deleteauth {
   name account;
   name permission;

   static name get_account() { return system_account(); }
   static name get_name() { return name("deleteauth"); }
   /// Authorization checks decode it with one "error unpacking" entry, their own.
   static constexpr bool decoded_field_by_field = true;
};

struct linkauth {
   name account;
   name code;
   name type;
   name requirement;

   static name get_account() { return system_account(); }
   static name get_name() { return name("linkauth"); }
   /// Authorization checks decode it with one "error unpacking" entry, their own.
   static constexpr bool decoded_field_by_field = true;
};

struct unlinkauth {
   name account;
   name code;
   name type;

   static name get_account() { return system_account(); }
   static name get_name() { return name("unlinkauth"); }
   /// Authorization checks decode it with one "error unpacking" entry, their own.
   static constexpr bool decoded_field_by_field = true;
};

struct canceldelay {
   permission_level canceling_auth;
   jx::sha256 trx_id;

   static name get_account() { return system_account(); }
   static name get_name() { return name("canceldelay"); }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::newaccount, (creator)(name)(owner)(active))
JX_REFLECT(korvo::chain::setcode, (account)(vmtype)(vmversion)(code))
JX_REFLECT(korvo::chain::setabi, (account)(abi))
JX_REFLECT(korvo::chain::updateauth, (account)(permission)(parent)(auth))
JX_REFLECT(korvo::chain::deleteauth, (account)(permission))
JX_REFLECT(korvo::chain::linkauth, (account)(code)(type)(requirement))
JX_REFLECT(korvo::chain::unlinkauth, (account)(code)(type))
JX_REFLECT(korvo::chain::canceldelay, (canceling_auth)(trx_id))
