/*
 * Turns permission levels into database rows, finds which permission an action needs, and decides
 * whether one permission can stand in for another. The find and get methods share a wrapper that
 * adds the requested level to errors. Links are resolved in two steps: the raw link first, then
 * the minimum derived from it, with "active" as the default.
 */
#include <korvo/chain/authorization_manager.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/reflect/variant.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <boost/tuple/tuple.hpp>

#include <new>

namespace korvo::chain {

namespace {

const name system_account_name("korvo");
const name active_name("active");
const name any_permission_name("korvo.any");

void noop_checktime() {}

// Runs a permission lookup, giving every failure the context of the level asked for.
template <typename F>
auto retrieving_permission(const permission_level& level, F&& f) -> decltype(f()) {
   try {
      return f();
   } catch (const std::bad_alloc&) {
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (chain_exception& e) {
      e.append_log(JX_LOG_MESSAGE(warn, "Failed to retrieve permission: ${level}", ("level", level)));
      throw;
   } catch (const jx::exception& e) {
      permission_query_exception wrapped(
          JX_LOG_MESSAGE(warn, "Failed to retrieve permission: ${level}", ("level", level)));
      for (const auto& m : e.get_log()) wrapped.append_log(m);
      throw wrapped;
   } catch (const std::exception& e) {
      throw permission_query_exception(JX_LOG_MESSAGE(warn, "Failed to retrieve permission: ${level} (${what})",
                                                      ("level", level)("what", e.what())));
   } catch (...) {
      throw jx::unhandled_exception(
          JX_LOG_MESSAGE(warn, "Failed to retrieve permission: ${level}", ("level", level)), std::current_exception());
   }
}

void check_level(const permission_level& level) {
   if (level.actor == name() || level.permission == name())
      JX_THROW_EXCEPTION(invalid_permission, "Invalid permission");
}

}  // namespace

const std::function<void()> authorization_manager::_noop_checktime{&noop_checktime};

// Null means only that the row is absent; a level with an empty actor or permission still throws.
const permission_object* authorization_manager::find_permission(const permission_level& level) const {
   return retrieving_permission(level, [&]() -> const permission_object* {
      check_level(level);
      return _db.find<permission_object, by_owner>(boost::make_tuple(level.actor, level.permission));
   });
}

const permission_object& authorization_manager::get_permission(const permission_level& level) const {
   return retrieving_permission(level, [&]() -> const permission_object& {
      check_level(level);
      return _db.get<permission_object, by_owner>(boost::make_tuple(level.actor, level.permission));
   });
}

std::optional<name> authorization_manager::lookup_linked_permission(account_name account, account_name code,
                                                                    name action) const {
   // The exact action wins over the contract-wide link, stored with an empty action name. With
   // transfer linked to "pay" and the contract to "ops", transfer gives "pay" and issue gives
   // "ops".
   if (const auto* link =
           _db.find<permission_link_object, by_action_name>(boost::make_tuple(account, code, action)))
      return link->required_permission;
   if (const auto* link =
           _db.find<permission_link_object, by_action_name>(boost::make_tuple(account, code, name())))
      return link->required_permission;
   return std::nullopt;
}

std::optional<name> authorization_manager::lookup_minimum_permission(account_name account, account_name code,
                                                                     name action) const {
   if (code == system_account_name) {
      for (const char* native : {"deleteauth", "updateauth", "linkauth", "unlinkauth", "canceldelay"}) {
         if (action == name(native))
            JX_THROW_EXCEPTION(unlinkable_min_permission_action,
                               "cannot call lookup_minimum_permission on native actions that are not allowed to be "
                               "linked to minimum permissions");
      }
   }
   const auto linked = lookup_linked_permission(account, code, action);
   // No link and a link that lifts the requirement are opposite cases: the first needs "active",
   // the second returns empty, meaning no minimum. Callers must test for the empty value before
   // using it.
   if (!linked) return active_name;
   if (*linked == any_permission_name) return std::nullopt;
   return linked;
}

bool authorization_manager::permission_satisfies(const permission_object& holder,
                                                 const permission_object& required) const {
   if (holder.owner != required.owner) return false;
   // Covers the permission itself and its direct parent without reading another row.
   if (holder.id == required.id || holder.id == required.parent) return true;
   // A damaged tree could hold a cycle of parents: the walk never climbs more levels than there
   // are rows, and a missing parent throws instead of being read.
   const auto rows = _db.get_index<permission_index>().size();
   const permission_object* p = &_db.get<permission_object>(required.parent);
   for (size_t climbed = 0; climbed < rows; ++climbed) {
      // Each step compares the holder with the parent of p. With ids 1, 2, 3, 4 in a chain from
      // the root, holder 1 and required 4: p starts at row 3, whose parent is 2, then moves to row
      // 2, whose parent is 1, and the answer is true. A parent id of 0 marks the top and ends the
      // walk.
      if (holder.id == p->parent) return true;
      if (p->parent._id == 0) return false;
      p = &_db.get<permission_object>(p->parent);
   }
   return false;
}

}  // namespace korvo::chain
