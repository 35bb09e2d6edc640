#pragma once
// Payloads of the system account's permission-changing actions. Each belongs to "korvo" and its
// action name is its type name; the packed form is its fields in order.

#include <korvo/chain/action.hpp>
#include <korvo/chain/authority.hpp>
#include <korvo/chain/name.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

namespace korvo::chain {

inline name system_account() { return name("korvo"); }

struct updateauth {
   name account;
   name permission;
   name parent;
   authority auth;

   static name get_account() { return system_account(); }
   static name get_name() { return name("updateauth"); }
};

struct deleteauth {
   name account;
   name permission;

   static name get_account() { return system_account(); }
   static name get_name() { return name("deleteauth"); }
};

struct linkauth {
   name account;
   name code;
   name type;
   name requirement;

   static name get_account() { return system_account(); }
   static name get_name() { return name("linkauth"); }
};

struct unlinkauth {
   name account;
   name code;
   name type;

   static name get_account() { return system_account(); }
   static name get_name() { return name("unlinkauth"); }
};

struct canceldelay {
   permission_level canceling_auth;
   jx::sha256 trx_id;

   static name get_account() { return system_account(); }
   static name get_name() { return name("canceldelay"); }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::updateauth, (account)(permission)(parent)(auth))
JX_REFLECT(korvo::chain::deleteauth, (account)(permission))
JX_REFLECT(korvo::chain::linkauth, (account)(code)(type)(requirement))
JX_REFLECT(korvo::chain::unlinkauth, (account)(code)(type))
JX_REFLECT(korvo::chain::canceldelay, (canceling_auth)(trx_id))
