#pragma once
// The authorization rows of the state database:
// - permission_object: one account permission with its parent, its authority and the time
//   its authority last changed; row 0 is reserved (empty, the parent of every owner
//   permission);
// - permission_usage_object: the last use of one permission, kept apart so that recording a
//   use touches no permission index;
// - permission_link_object: the permission of `account` that an action of `code` requires.

#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_authority.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain {

struct by_parent;
struct by_owner;
struct by_name;
struct by_action_name;
struct by_permission_name;

class permission_usage_object : public tovarix::object<permission_usage_object_type, permission_usage_object> {
 public:
   id_type id;
   jx::time_point last_used;
};

class permission_object : public tovarix::object<permission_object_type, permission_object> {
 public:
   id_type id;
   permission_usage_object::id_type usage_id;
   id_type parent;
   chain::name owner;
   chain::name name;
   jx::time_point last_updated;
   shared_authority auth;
};

using permission_id_type = permission_object::id_type;

class permission_link_object : public tovarix::object<permission_link_object_type, permission_link_object> {
 public:
   id_type id;
   chain::name account;
   chain::name code;
   chain::name message_type;
   chain::name required_permission;
};

namespace bmi = boost::multi_index;

using permission_index = bmi::multi_index_container<
    permission_object,
    bmi::indexed_by<
        bmi::ordered_unique<bmi::tag<tovarix::by_id>, bmi::member<permission_object, permission_id_type, &permission_object::id>>,
        bmi::ordered_unique<bmi::tag<by_parent>,
                            bmi::composite_key<permission_object,
                                               bmi::member<permission_object, permission_id_type, &permission_object::parent>,
                                               bmi::member<permission_object, permission_id_type, &permission_object::id>>>,
        bmi::ordered_unique<bmi::tag<by_owner>,
                            bmi::composite_key<permission_object, bmi::member<permission_object, chain::name, &permission_object::owner>,
                                               bmi::member<permission_object, chain::name, &permission_object::name>>>,
        bmi::ordered_unique<bmi::tag<by_name>,
                            bmi::composite_key<permission_object, bmi::member<permission_object, chain::name, &permission_object::name>,
                                               bmi::member<permission_object, permission_id_type, &permission_object::id>>>>>;

using permission_usage_index = bmi::multi_index_container<
    permission_usage_object,
    bmi::indexed_by<bmi::ordered_unique<
        bmi::tag<tovarix::by_id>,
        bmi::member<permission_usage_object, permission_usage_object::id_type, &permission_usage_object::id>>>>;

using permission_link_index = bmi::multi_index_container<
    permission_link_object,
    bmi::indexed_by<
        bmi::ordered_unique<bmi::tag<tovarix::by_id>,
                            bmi::member<permission_link_object, permission_link_object::id_type, &permission_link_object::id>>,
        bmi::ordered_unique<
            bmi::tag<by_action_name>,
            bmi::composite_key<permission_link_object, bmi::member<permission_link_object, chain::name, &permission_link_object::account>,
                               bmi::member<permission_link_object, chain::name, &permission_link_object::code>,
                               bmi::member<permission_link_object, chain::name, &permission_link_object::message_type>>>,
        bmi::ordered_unique<
            bmi::tag<by_permission_name>,
            bmi::composite_key<permission_link_object, bmi::member<permission_link_object, chain::name, &permission_link_object::account>,
                               bmi::member<permission_link_object, chain::name, &permission_link_object::required_permission>,
                               bmi::member<permission_link_object, permission_link_object::id_type, &permission_link_object::id>>>>>;

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::permission_object, korvo::chain::permission_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::permission_usage_object, korvo::chain::permission_usage_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::permission_link_object, korvo::chain::permission_link_index)

namespace jx {
// Row ids show as their signed 64-bit value.
inline void to_variant(const tovarix::oid<korvo::chain::permission_object>& id, jx::variant& v) { v = jx::variant(id._id); }
inline void to_variant(const tovarix::oid<korvo::chain::permission_usage_object>& id, jx::variant& v) {
   v = jx::variant(id._id);
}
}  // namespace jx

// The permission row's dynamic form (deep-mind lines) leaves out its id; so do every form of
// the link row, which is its own snapshot row.
JX_REFLECT(korvo::chain::permission_object, (usage_id)(parent)(owner)(name)(last_updated)(auth))
JX_REFLECT(korvo::chain::permission_link_object, (account)(code)(message_type)(required_permission))
