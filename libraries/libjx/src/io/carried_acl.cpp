// The access ACL of a file as another file carries it.

#include <jx/io/carried_acl.hpp>

#include <cstdint>
#include <map>

namespace jx {

std::string fitted_acl(const std::string& acl, acl_fit fit) {
   constexpr uint16_t user_obj = 0x01;
   constexpr uint16_t read = 4, write = 2, search = 1;
   if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || acl.compare(0, 4, std::string("\x02\0\0\0", 4)) != 0) return {};
   std::string fitted = acl;
   for (size_t at = 4; at < fitted.size(); at += 8) {
      const uint16_t tag = uint16_t(uint8_t(fitted[at]) | uint8_t(fitted[at + 1]) << 8);
      uint16_t perm = uint16_t(uint8_t(fitted[at + 2]) | uint8_t(fitted[at + 3]) << 8) & 7;
      switch (fit) {
         case acl_fit::work_file: perm = tag == user_obj ? (read | write) : perm & (read | write); break;
         case acl_fit::work_folder:
            perm = tag == user_obj ? (read | write | search) : (perm & read) != 0 ? perm | search : perm;
            break;
         case acl_fit::read_only_copy: perm = tag == user_obj ? (read | write) : perm & read; break;
      }
      fitted[at + 2] = static_cast<char>(perm);
      fitted[at + 3] = 0;
   }
   return fitted;
}

std::string acl_for_owner(const std::string& acl, uid_t from_uid, gid_t from_gid, uid_t to_uid, gid_t to_gid) {
   constexpr uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask_tag = 0x10, other = 0x20;
   auto u16 = [&](size_t at) { return uint16_t(uint8_t(acl[at]) | uint8_t(acl[at + 1]) << 8); };
   auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
   if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u32(0) != 2) return {};
   uint16_t owner_perm = 0, group_perm = 0, other_perm = 0, mask = 7;
   bool has_mask = false;
   std::map<uint32_t, mode_t> users, groups;
   for (size_t at = 4; at < acl.size(); at += 8) {
      const uint16_t perm = u16(at + 2) & 7;
      switch (u16(at)) {
         case user_obj: owner_perm = perm; break;
         case user: users[u32(at + 4)] = perm; break;
         case group_obj: group_perm = perm; break;
         case group: groups[u32(at + 4)] = perm; break;
         case mask_tag:
            mask = perm;
            has_mask = true;
            break;
         case other: other_perm = perm; break;
         default: return {};
      }
   }
   // A file whose group bits (its mask) are none is judged by its bits alone: the kernel never
   // consults its named entries, and a named user falls among the others.
   if ((has_mask ? mask : group_perm) == 0) {
      users.clear();
      groups.clear();
   }
   // What the mask let each entry of the group class: the mask is set anew below.
   for (auto& [id, perm] : users) perm &= mask;
   for (auto& [id, perm] : groups) perm &= mask;
   group_perm &= mask;
   if (from_uid != to_uid) users[from_uid] = owner_perm;
   // The new owner's own entry is never consulted.
   users.erase(to_uid);
   if (from_gid != to_gid) {
      groups[from_gid] |= group_perm;
      group_perm &= other_perm;
   }
   mode_t new_mask = group_perm;
   for (const auto& [id, perm] : users) new_mask |= perm;
   for (const auto& [id, perm] : groups) new_mask |= perm;
   return stored_acl(owner_perm, users, group_perm, groups, new_mask, other_perm);
}

std::string stored_acl(mode_t owner_perm, const std::map<uint32_t, mode_t>& users, mode_t group_perm,
                       const std::map<uint32_t, mode_t>& groups, mode_t mask, mode_t other_perm) {
   constexpr uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask_tag = 0x10, other = 0x20;
   std::string out;
   auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
   };
   auto entry = [&](uint16_t tag, mode_t perm, uint32_t id) {
      put(tag, 2);
      put(perm & 7, 2);
      put(id, 4);
   };
   constexpr uint32_t no_id = ~uint32_t(0);
   put(2, 4);
   // In the kernel's order: by tag, then by id.
   entry(user_obj, owner_perm, no_id);
   for (const auto& [id, perm] : users) entry(user, perm, id);
   entry(group_obj, group_perm, no_id);
   for (const auto& [id, perm] : groups) entry(group, perm, id);
   entry(mask_tag, mask, no_id);
   entry(other, other_perm, no_id);
   return out;
}

}  // namespace jx
