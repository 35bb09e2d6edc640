/*
 * Rows are reached through a registry that add_index fills: it finds or constructs the row type's
 * index inside the mapped segment, brings a new one to the revision range of the indices already
 * there, and files a wrapper under the row's type_id. After that, find, get, create, modify and
 * remove go through typed_index, which looks the wrapper up by that number, so a type has to be
 * registered before its rows are touched. Calls that change rows first test the read-only flag. A
 * session holds a list of per-index undo levels and pushes, squashes or undoes them together,
 * which keeps the indices in step.
 */
#pragma once
// The object database: one mapped file holding one undoable index per registered row
// type, moved forward and back in step through undo sessions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/throw_exception.hpp>

#include <tovarix/pinnable_mapped_file.hpp>
#include <tovarix/undo_index.hpp>

namespace tovarix {

/// The index declaration a row type is stored under; set with TOVARIX_SET_INDEX_TYPE.
template <typename ObjectType>
struct get_index_type {};

/// Tag of the id index, the first index of every row type.
struct by_id;

namespace detail {
// Declared ahead because write_tuple and write_key call each other. For a plain key such as an
// integer, argument-dependent lookup would not search this namespace, so the name must be known
// before write_tuple uses it.
template <typename K>
void write_key(std::ostream& out, const K& key);

// The comma fold runs left to right and puts the separator before every element but the first: (7,
// 9) for two elements, (7) for one, () for none. Elements go back through write_key, so nested
// tuples print nested.
template <typename Tuple, size_t... I>
void write_tuple(std::ostream& out, const Tuple& t, std::index_sequence<I...>) {
   out << '(';
   ((out << (I == 0 ? "" : ", "), write_key(out, std::get<I>(t))), ...);
   out << ')';
}

template <typename T>
struct is_tuple : std::false_type {};
template <typename... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

// The tuple case is tried first, then whatever has a stream operator. The last branch lets a key
// type without one still compile in database::get, where it shows as a question mark in the error
// text.
template <typename K>
void write_key(std::ostream& out, const K& key) {
   if constexpr (is_tuple<std::decay_t<K>>::value) {
      write_tuple(out, key, std::make_index_sequence<std::tuple_size_v<std::decay_t<K>>>{});
   } else if constexpr (requires { out << key; }) {
      out << key;
   } else {
      out << "?";
   }
}

// Being noreturn, these let callers go straight on to use the index or row without a branch for
// the failed case.
[[noreturn]] void throw_read_only(const char* what);
[[noreturn]] void throw_unregistered(const std::string& type_name);
[[noreturn]] void throw_unknown_key(const std::string& key_type, const std::string& key_text);
}  // namespace detail

class database {
 public:
   enum open_flags { read_only = 0, read_write = 1 };

   using segment_manager = pinnable_mapped_file::segment_manager;

   /// Undo levels over every registered index; undone when destroyed unless pushed or squashed.
   class session {
    public:
      session() = default;
      // The source's list is emptied explicitly, so its destructor finds no level to undo and the
      // levels have one owner.
      session(session&& other) noexcept : _index_sessions(std::move(other._index_sessions)) { other._index_sessions.clear(); }
      session& operator=(session&& other) noexcept {
         if (this != &other) {
            // Levels still held here are undone before the list is replaced. The self-test above
            // keeps an assignment of a session to itself from undoing its own work.
            undo();
            _index_sessions = std::move(other._index_sessions);
            other._index_sessions.clear();
         }
         return *this;
      }
      session(const session&) = delete;
      session& operator=(const session&) = delete;
      ~session() { undo(); }

      /// Keeps the levels; they are later committed or undone through the database.
      void push() {
         // Emptying the list afterwards is what disarms the destructor: its undo then loops over
         // nothing. squash relies on the same step.
         for (auto& s : _index_sessions) s->push();
         _index_sessions.clear();
      }
      /// Merges each level into the one below it.
      void squash() {
         for (auto& s : _index_sessions) s->squash();
         _index_sessions.clear();
      }
      // May be called repeatedly, since the second call sees an empty list. It also runs from the
      // destructor and the noexcept move assignment, where an escaping exception would end the
      // process through std::terminate.
      void undo() {
         for (auto& s : _index_sessions) s->undo();
         _index_sessions.clear();
      }

    private:
      friend class database;
      // Private, so that database alone can make a session that starts with levels; a default-made
      // one is empty and its undo does nothing.
      explicit session(std::vector<std::unique_ptr<abstract_session>>&& s) : _index_sessions(std::move(s)) {}
      std::vector<std::unique_ptr<abstract_session>> _index_sessions;
   };

   /// The database of the folder `dir`, walked once by descriptors.
   database(const std::filesystem::path& dir, open_flags flags, uint64_t size, bool allow_dirty = false,
            pinnable_mapped_file::map_mode mode = pinnable_mapped_file::mapped);
   /// The database of the folder open as `dir_fd` (the caller keeps it), reached through that
   /// descriptor alone; `dir` names it in messages.
   database(int dir_fd, const std::filesystem::path& dir, open_flags flags, uint64_t size, bool allow_dirty = false,
            pinnable_mapped_file::map_mode mode = pinnable_mapped_file::mapped);
   ~database();
   database(const database&) = delete;
   database& operator=(const database&) = delete;

   /// Drops the registered wrappers and closes the file, reporting a failed write-back
   /// (the file then stays dirty). The database is unusable afterwards.
   void close();

   session start_undo_session(bool enabled);

   /// -1 while no index is registered.
   int64_t revision() const;
   void undo();
   void squash();
   void commit(int64_t revision);
   void undo_all();
   void set_revision(uint64_t revision);

   // Sets the flag tested by get_mutable_index, create, modify and remove. It leaves
   // _opened_read_only alone, which decides how add_index looks up indices.
   void set_read_only_mode() { _read_only_mode = true; }
   void unset_read_only_mode();
   bool is_read_only() const noexcept { return _read_only_mode; }

   segment_manager* get_segment_manager() const noexcept { return _mapped_file.segment(); }
   size_t get_free_memory() const { return _mapped_file.segment()->get_free_memory(); }
   // In order of registration. The pointers are borrowed from _index_by_type, which owns the
   // wrappers.
   const std::vector<abstract_index*>& get_all_indices() const noexcept { return _all_indices; }

   template <typename MultiIndexType>
   void add_index();

   template <typename MultiIndexType>
   const generic_index<MultiIndexType>& get_index() const {
      return typed_index<MultiIndexType>();
   }

   // decltype(auto) passes on a reference as a reference, so a sub-index returned that way is not
   // copied.
   template <typename MultiIndexType, typename ByIndex>
   decltype(auto) get_index() const {
      return get_index<MultiIndexType>().template get<ByIndex>();
   }

   template <typename MultiIndexType>
   generic_index<MultiIndexType>& get_mutable_index() {
      if (_read_only_mode) detail::throw_read_only("attempting to get mutable index in read-only mode");
      return typed_index<MultiIndexType>();
   }

   // A key with no row gives null, while a row type that was never registered still throws from
   // typed_index. The pointer leads to the stored row itself, not to a copy.
   template <typename ObjectType, typename IndexedByType, typename CompatibleKey>
   const ObjectType* find(CompatibleKey&& key) const {
      const auto& idx = get_index<typename get_index_type<ObjectType>::type>().template get<IndexedByType>();
      auto it = idx.find(std::forward<CompatibleKey>(key));
      if (it == idx.end()) return nullptr;
      return &*it;
   }

   template <typename ObjectType>
   const ObjectType* find(oid<ObjectType> key = oid<ObjectType>()) const {
      const auto& idx = get_index<typename get_index_type<ObjectType>::type>();
      auto it = idx.find(key);
      if (it == idx.end()) return nullptr;
      return &*it;
   }

   template <typename ObjectType, typename IndexedByType, typename CompatibleKey>
   const ObjectType& get(CompatibleKey&& key) const {
      // The key is passed as an lvalue and not forwarded, because throw_missing still has to print
      // it when the lookup fails.
      const ObjectType* obj = find<ObjectType, IndexedByType>(key);
      if (obj == nullptr) throw_missing(key);
      return *obj;
   }

   template <typename ObjectType>
   const ObjectType& get(const oid<ObjectType>& key = oid<ObjectType>()) const {
      const ObjectType* obj = find<ObjectType>(key);
      if (obj == nullptr) throw_missing(key);
      return *obj;
   }

   template <typename ObjectType, typename Constructor>
   const ObjectType& create(Constructor&& con) {
      if (_read_only_mode) detail::throw_read_only("attempting to create a record in read-only mode");
      return typed_index<typename get_index_type<ObjectType>::type>().emplace(std::forward<Constructor>(con));
   }

   template <typename ObjectType, typename Modifier>
   void modify(const ObjectType& obj, Modifier&& m) {
      if (_read_only_mode) detail::throw_read_only("attempting to modify a record in read-only mode");
      typed_index<typename get_index_type<ObjectType>::type>().modify(obj, std::forward<Modifier>(m));
   }

   template <typename ObjectType>
   void remove(const ObjectType& obj) {
      if (_read_only_mode) detail::throw_read_only("attempting to remove a record in read-only mode");
      typed_index<typename get_index_type<ObjectType>::type>().remove(obj);
   }

 private:
   // Kept apart from get so that the text stream is built only once a lookup has failed.
   template <typename Key>
   [[noreturn]] static void throw_missing(const Key& key) {
      std::ostringstream text;
      detail::write_key(text, key);
      detail::throw_unknown_key(demangled_type_name<std::decay_t<Key>>(), text.str());
   }

   /// The undoable index registered for the declaration's row type; a type never registered
   /// is a caller error reported as std::logic_error.
   template <typename MultiIndexType>
   generic_index<MultiIndexType>& typed_index() const {
      using index_type = generic_index<MultiIndexType>;
      using value_type = typename index_type::value_type;
      const auto id = static_cast<size_t>(value_type::type_id);
      // Both tests are needed: the vector reaches only to the highest type_id registered, and
      // numbers skipped below it leave null slots.
      if (id >= _index_by_type.size() || !_index_by_type[id])
         detail::throw_unregistered(demangled_type_name<value_type>());
      // The cast is unchecked. It holds because add_index files an index under its own row's
      // type_id, so callers must name the same index declaration that was registered.
      return *static_cast<index_type*>(_index_by_type[id]->get());
   }

   // Declared before the wrappers and therefore destroyed after them: they refer to indices that
   // live inside this mapping.
   pinnable_mapped_file _mapped_file;
   bool _opened_read_only = false;
   bool _read_only_mode = false;
   std::vector<abstract_index*> _all_indices;
   std::vector<std::unique_ptr<abstract_index>> _index_by_type;
};

template <typename MultiIndexType>
void database::add_index() {
   using index_type = generic_index<MultiIndexType>;
   using value_type = typename index_type::value_type;
   // This name is also the key of the index in the segment. Renaming a row type makes the lookup
   // below miss the stored index, so a writable open constructs a new one and a read-only open
   // throws.
   const std::string name = demangled_type_name<value_type>();
   const auto type_id = static_cast<size_t>(value_type::type_id);

   if (type_id < _index_by_type.size() && _index_by_type[type_id])
      boost::throw_exception(std::logic_error(name + "::type_id is already in use"), BOOST_CURRENT_LOCATION);

   segment_manager* seg = _mapped_file.segment();
   // Boost's find locks the segment's mutex, which writes to the shared memory; a read-only open
   // takes the lookup without the lock.
   index_type* idx = _opened_read_only ? seg->find_no_lock<index_type>(name.c_str()).first
                                       : seg->find<index_type>(name.c_str()).first;
   bool made_now = false;
   if (idx == nullptr) {
      if (_opened_read_only)
         boost::throw_exception(std::runtime_error("unable to find index for " + name + " in read only database"),
                                BOOST_CURRENT_LOCATION);
      idx = seg->construct<index_type>(name.c_str())(seg);
      made_now = true;
   }
   // Runs for a found index and a new one alike, before either enters the registry.
   idx->validate();

   // The first index registered sets the revision range that later ones are held to, and is itself
   // compared with nothing.
   if (!_all_indices.empty()) {
      const auto expected = _all_indices.front()->undo_stack_revision_range();
      const auto found = idx->undo_stack_revision_range();
      if (expected != found) {
         // Only an index that was already in the file is refused for a differing range; one
         // constructed just now has no history and is brought into line below.
         if (!made_now) {
            // Revisions are unsigned numbers: the text must not show one above 2^63 as negative.
            const auto text = [](int64_t r) { return std::to_string(static_cast<uint64_t>(r)); };
            boost::throw_exception(std::logic_error("existing index for " + name + " has an undo stack (revision range [" +
                                   text(found.first) + ", " + text(found.second) +
                                   "]) that is inconsistent with other indices in the database (revision range [" +
                                   text(expected.first) + ", " + text(expected.second) + "]); corrupted database?"),
                                   BOOST_CURRENT_LOCATION);
         }
         // With an expected range of 3 to 5, the new index starts at revision 3 and gets sessions
         // until its revision reaches 5. The bounds are compared as unsigned, so revisions above
         // 2^63 keep their order.
         idx->set_revision(static_cast<uint64_t>(expected.first));
         while (static_cast<uint64_t>(idx->revision()) < static_cast<uint64_t>(expected.second)) idx->add_session();
      }
   }

   // Slots are indexed by type_id: registering 2 and then 5 gives six slots, with 0, 1, 3 and 4
   // null.
   if (_index_by_type.size() <= type_id) _index_by_type.resize(type_id + 1);
   auto wrapper = std::make_unique<index<MultiIndexType>>(*idx, name);
   // Room is reserved while the local wrapper still owns the index, so the push_back and the move
   // after it cannot fail and leave a pointer in one list without its owner in the other.
   _all_indices.reserve(_all_indices.size() + 1);
   _all_indices.push_back(wrapper.get());
   _index_by_type[type_id] = std::move(wrapper);
}

}  // namespace tovarix

/// Names the index declaration under which OBJECT_TYPE rows are stored.
#define TOVARIX_SET_INDEX_TYPE(OBJECT_TYPE, INDEX_TYPE) \
   namespace tovarix {                                 \
   template <>                                         \
   struct get_index_type<OBJECT_TYPE> {                \
      using type = INDEX_TYPE;                         \
   };                                                  \
   }
