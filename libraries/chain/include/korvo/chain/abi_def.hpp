#pragma once
// The in-memory description of a contract's ABI: its type aliases, structs, variants,
// actions, tables, error messages and action results. A plain aggregate with value
// semantics; the serializer (abi_serializer.hpp) builds its lookup tables from it.
// This program reads and writes no packed or text form of it.

#include <korvo/chain/name.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvo::chain {

using type_name = std::string;
using field_name = std::string;

struct type_def {
   type_name new_type_name;
   type_name type;
};

struct field_def {
   field_name name;
   type_name type;
};

struct struct_def {
   type_name name;
   /// The struct this one extends; empty when none.
   type_name base;
   /// Its own fields in order; the base's fields are not repeated.
   std::vector<field_def> fields;
};

struct action_def {
   korvo::chain::name name;
   type_name type;
   /// Carried for the contract's tools; never read by the serializer.
   std::string ricardian_contract;
};

struct table_def {
   korvo::chain::name name;
   /// Carried, never read by the serializer.
   std::string index_type;
   std::vector<field_name> key_names;
   std::vector<type_name> key_types;
   /// The type of a row.
   type_name type;
};

struct error_message {
   uint64_t error_code = 0;
   std::string error_msg;
};

struct variant_def {
   type_name name;
   /// Alternatives in order: the position is the packed tag.
   std::vector<type_name> types;
};

struct action_result_def {
   korvo::chain::name name;
   type_name result_type;
};

/// One (id, ricardian text) pair carried with the ABI.
struct clause_pair {
   std::string id;
   std::string body;
};

/// An extension entry: a tag that is never interpreted and its bytes.
using abi_extension = std::pair<uint16_t, std::vector<char>>;

struct abi_def {
   std::string version;
   std::vector<type_def> types;
   std::vector<struct_def> structs;
   std::vector<action_def> actions;
   std::vector<table_def> tables;
   std::vector<clause_pair> ricardian_clauses;
   std::vector<error_message> error_messages;
   std::vector<abi_extension> abi_extensions;
   std::vector<variant_def> variants;
   std::vector<action_result_def> action_results;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::type_def, (new_type_name)(type))
JX_REFLECT(korvo::chain::field_def, (name)(type))
JX_REFLECT(korvo::chain::struct_def, (name)(base)(fields))
JX_REFLECT(korvo::chain::action_def, (name)(type)(ricardian_contract))
JX_REFLECT(korvo::chain::table_def, (name)(index_type)(key_names)(key_types)(type))
JX_REFLECT(korvo::chain::error_message, (error_code)(error_msg))
JX_REFLECT(korvo::chain::variant_def, (name)(types))
JX_REFLECT(korvo::chain::action_result_def, (name)(result_type))
JX_REFLECT(korvo::chain::clause_pair, (id)(body))
JX_REFLECT(korvo::chain::abi_def, (version)(types)(structs)(actions)(tables)(ricardian_clauses)(error_messages)(
                                      abi_extensions)(variants)(action_results))
