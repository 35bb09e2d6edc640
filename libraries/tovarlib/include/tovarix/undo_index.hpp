#pragma once
// The undoable index: the rows of one row type, kept in the database segment under one or
// more ordered unique indices (AVL trees over packed self-relative hooks), with a stack of
// undo levels that can be undone, squashed into the level below, or committed.
//
// A level records only what is needed to go back: the first id created in it (created rows
// are removed by id range), a copy of each row before its first change in the level, and
// the rows removed in it (set aside, not freed). Copies share the buffers of copy-on-write
// members, so saving a row never copies its blobs.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>
#include <boost/core/demangle.hpp>
#include <boost/interprocess/offset_ptr.hpp>
#include <boost/intrusive/avltree_algorithms.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/mpl/contains.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container_fwd.hpp>
#include <boost/throw_exception.hpp>

#include <tovarix/offset_node_base.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

namespace tovarix {

namespace bip = boost::interprocess;

/// The typed id of a row of type T: a signed 64-bit number that compares and prints as it.
template <typename T>
class oid {
 public:
   constexpr oid(int64_t i = 0) noexcept : _id(i) {}

   constexpr oid& operator++() noexcept {
      ++_id;
      return *this;
   }
   friend constexpr bool operator==(const oid& a, const oid& b) noexcept { return a._id == b._id; }
   friend constexpr auto operator<=>(const oid& a, const oid& b) noexcept { return a._id <=> b._id; }
   friend std::ostream& operator<<(std::ostream& out, const oid& o) { return out << o._id; }

   int64_t _id = 0;
};

/// Convenience base of a row type: its id type and its `type_id` constant.
template <uint16_t TypeNumber, typename Derived>
struct object {
   using id_type = oid<Derived>;
   static constexpr uint16_t type_id = TypeNumber;
};

/// The demangled name of a type (the raw name when it cannot be demangled).
template <typename T>
std::string demangled_type_name() {
   return boost::core::demangle(typeid(T).name());
}

/// Free-list allocator of one kind of entry in a segment. Single entries come from a free
/// list refilled 64 at a time and go back onto it, never to the segment; requests for
/// several entries go straight to the segment manager.
template <typename T, typename SegmentManager>
class tovarix_node_allocator {
 public:
   using value_type = T;
   using pointer = bip::offset_ptr<T>;
   using const_pointer = bip::offset_ptr<const T>;
   using void_pointer = bip::offset_ptr<void>;
   using const_void_pointer = bip::offset_ptr<const void>;
   using size_type = std::size_t;
   using difference_type = std::ptrdiff_t;
   using segment_manager = SegmentManager;
   template <typename U>
   struct rebind {
      using other = tovarix_node_allocator<U, SegmentManager>;
   };

   static constexpr std::size_t batch_size = 64;

   tovarix_node_allocator(SegmentManager* manager) noexcept : _manager(manager) {}
   // A copy shares the segment, never the free list: two lists over one chunk would hand
   // it out twice.
   tovarix_node_allocator(const tovarix_node_allocator& other) noexcept : _manager(other.get_segment_manager()) {}
   template <typename U>
   tovarix_node_allocator(const tovarix_node_allocator<U, SegmentManager>& other) noexcept
       : _manager(other.get_segment_manager()) {}
   tovarix_node_allocator& operator=(const tovarix_node_allocator& other) noexcept {
      _manager = other.get_segment_manager();
      return *this;
   }
   ~tovarix_node_allocator() = default;

   pointer allocate(std::size_t n) {
      if (n == 1) {
         if (!_freelist) refill();
         chunk* head = _freelist.get();
         _freelist = head->next;
         head->next.~offset_ptr();
         --_free_count;
         return pointer(reinterpret_cast<T*>(head));
      }
      if (n > std::size_t(-1) / sizeof(T)) boost::throw_exception(std::bad_alloc());
      return pointer(static_cast<T*>(_manager->allocate(n * sizeof(T))));
   }

   void deallocate(const pointer& p, std::size_t n) noexcept {
      if (!p) return;
      if (n == 1) {
         chunk* c = ::new (static_cast<void*>(p.get())) chunk;
         c->next = _freelist;
         _freelist = c;
         ++_free_count;
         return;
      }
      _manager->deallocate(p.get());
   }

   SegmentManager* get_segment_manager() const noexcept { return _manager.get(); }
   uint64_t freelist_size() const noexcept { return _free_count; }

   friend bool operator==(const tovarix_node_allocator& a, const tovarix_node_allocator& b) noexcept {
      return a._manager == b._manager;
   }

 private:
   struct chunk {
      bip::offset_ptr<chunk> next;
   };
   static_assert(sizeof(T) >= sizeof(chunk) && alignof(T) >= alignof(chunk), "entries must hold a free-list link");

   void refill() {
      char* block = static_cast<char*>(_manager->allocate(batch_size * sizeof(T)));
      chunk* prev = nullptr;
      for (std::size_t i = batch_size; i-- > 0;) {
         chunk* c = ::new (static_cast<void*>(block + i * sizeof(T))) chunk;
         c->next = prev;
         prev = c;
      }
      _freelist = prev;
      _free_count += batch_size;
   }

   bip::offset_ptr<SegmentManager> _manager;
   bip::offset_ptr<chunk> _freelist;
   uint64_t _free_count = 0;
};

namespace detail {

/// A removed row that undo cannot link back (another row holds one of its keys): the state is
/// no longer what the levels recorded. Logs the row's type and id at error level and aborts, so
/// that the database stays marked dirty and the next open refuses it.
[[noreturn]] void abort_unrestorable_row(const std::string& type_name, int64_t id) noexcept;

template <typename Tags, typename Tag>
constexpr bool has_tag() {
   return boost::mpl::contains<Tags, Tag>::value;
}

template <typename... Ts>
struct type_list {};

// Drops the unused (mpl::na) slots of a fixed-size index list.
template <typename Out, typename... In>
struct strip_na;
template <typename... Out>
struct strip_na<type_list<Out...>> {
   using type = type_list<Out...>;
};
template <typename... Out, typename First, typename... Rest>
struct strip_na<type_list<Out...>, First, Rest...> {
   using type = typename std::conditional_t<std::is_same_v<First, boost::mpl::na>, strip_na<type_list<Out...>, Rest...>,
                                            strip_na<type_list<Out..., First>, Rest...>>::type;
};

}  // namespace detail

template <typename T, typename Allocator, typename... Indices>
class undo_index {
 public:
   using value_type = T;
   using allocator_type = Allocator;
   using segment_manager_type = typename Allocator::segment_manager;
   using id_type = std::decay_t<decltype(std::declval<T&>().id)>;
   static constexpr std::size_t index_count = sizeof...(Indices);
   static_assert(index_count >= 1, "a row type needs at least its id index");

 private:
   template <std::size_t K>
   using index_decl = std::tuple_element_t<K, std::tuple<Indices...>>;

   // Storage of one row: its hooks, the row, and the level clock value of its last save.
   struct node {
      offset_node_base _hooks[index_count];
      T _item;
      uint64_t _stamp = 0;

      template <typename... A>
      explicit node(A&&... a) : _item(std::forward<A>(a)...) {}
   };

   // The copy of a row before its first change in a level.
   struct old_node {
      offset_node_base _hook;
      T _item;
      uint64_t _saved_stamp;
      bip::offset_ptr<node> _live_node;

      old_node(const T& item, uint64_t stamp, node* live) : _item(item), _saved_stamp(stamp), _live_node(live) {}
   };

   static constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
   static constexpr std::size_t item_offset = align_up(sizeof(offset_node_base) * index_count, alignof(T));
   static constexpr std::size_t old_item_offset = align_up(sizeof(offset_node_base), alignof(T));

   static node* node_of(const T& item) noexcept {
      return reinterpret_cast<node*>(reinterpret_cast<uintptr_t>(&item) - item_offset);
   }
   template <std::size_t K>
   static node* node_of_hook(const offset_node_base* h) noexcept {
      return reinterpret_cast<node*>(reinterpret_cast<uintptr_t>(h) - K * sizeof(offset_node_base));
   }
   static old_node* old_of_hook(const offset_node_base* h) noexcept {
      return reinterpret_cast<old_node*>(const_cast<offset_node_base*>(h));
   }
   static offset_node_base* hook_of_old_item(const T* item) noexcept {
      return reinterpret_cast<offset_node_base*>(reinterpret_cast<uintptr_t>(item) - old_item_offset);
   }
   static offset_node_base* hook_of_item(const T* item) noexcept { return &node_of(*item)->_hooks[0]; }

   using algo = boost::intrusive::avltree_algorithms<offset_node_traits>;
   using balance = offset_node_base::balance_t;

   template <std::size_t K>
   struct key_compare {
      typename index_decl<K>::key_from_value_type key;
      typename index_decl<K>::compare_type comp;
      static const T& value(const offset_node_base* h) { return node_of_hook<K>(h)->_item; }

      template <typename Key>
      bool operator()(const Key& k, const offset_node_base* h) const {
         return comp(k, key(value(h)));
      }
      template <typename Key>
      bool operator()(const offset_node_base* h, const Key& k) const {
         return comp(key(value(h)), k);
      }
   };

   template <std::size_t K>
   struct node_compare {
      typename index_decl<K>::key_from_value_type key;
      typename index_decl<K>::compare_type comp;
      bool operator()(const offset_node_base* a, const offset_node_base* b) const {
         return comp(key(key_compare<K>::value(a)), key(key_compare<K>::value(b)));
      }
   };

 public:
   /// One ordered unique index: its row count and tree header. Lookups take the index's
   /// key, or anything its comparator accepts (a tuple prefix of a composite key).
   template <std::size_t K>
   class ordered_index {
    public:
      using key_from_value = typename index_decl<K>::key_from_value_type;
      using key_compare_type = typename index_decl<K>::compare_type;
      using value_type = T;

      class iterator {
       public:
         using iterator_category = std::bidirectional_iterator_tag;
         using value_type = T;
         using difference_type = std::ptrdiff_t;
         using pointer = const T*;
         using reference = const T&;

         iterator() noexcept = default;
         const T& operator*() const noexcept { return node_of_hook<K>(_hook)->_item; }
         const T* operator->() const noexcept { return &**this; }
         iterator& operator++() noexcept {
            _hook = algo::next_node(_hook);
            return *this;
         }
         iterator operator++(int) noexcept {
            iterator r = *this;
            ++*this;
            return r;
         }
         iterator& operator--() noexcept {
            _hook = algo::prev_node(_hook);
            return *this;
         }
         iterator operator--(int) noexcept {
            iterator r = *this;
            --*this;
            return r;
         }
         friend bool operator==(const iterator& a, const iterator& b) noexcept { return a._hook == b._hook; }

       private:
         friend class ordered_index;
         explicit iterator(const offset_node_base* h) noexcept : _hook(const_cast<offset_node_base*>(h)) {}
         offset_node_base* _hook = nullptr;
      };
      using const_iterator = iterator;
      using reverse_iterator = std::reverse_iterator<iterator>;
      using const_reverse_iterator = reverse_iterator;

      ordered_index() noexcept { algo::init_header(&_header); }
      ordered_index(const ordered_index&) = delete;
      ordered_index& operator=(const ordered_index&) = delete;

      iterator begin() const noexcept { return iterator(algo::begin_node(&_header)); }
      iterator end() const noexcept { return iterator(&_header); }
      iterator cbegin() const noexcept { return begin(); }
      iterator cend() const noexcept { return end(); }
      reverse_iterator rbegin() const noexcept { return reverse_iterator(end()); }
      reverse_iterator rend() const noexcept { return reverse_iterator(begin()); }
      uint64_t size() const noexcept { return _size; }
      bool empty() const noexcept { return _size == 0; }

      template <typename Key>
      iterator lower_bound(const Key& k) const {
         return iterator(algo::lower_bound(&_header, k, key_compare<K>{}));
      }
      template <typename Key>
      iterator upper_bound(const Key& k) const {
         return iterator(algo::upper_bound(&_header, k, key_compare<K>{}));
      }
      template <typename Key>
      std::pair<iterator, iterator> equal_range(const Key& k) const {
         auto r = algo::equal_range(&_header, k, key_compare<K>{});
         return {iterator(r.first), iterator(r.second)};
      }
      template <typename Key>
      iterator find(const Key& k) const {
         return iterator(algo::find(&_header, k, key_compare<K>{}));
      }
      template <typename Key>
      uint64_t count(const Key& k) const {
         auto r = equal_range(k);
         return static_cast<uint64_t>(std::distance(r.first, r.second));
      }
      template <typename Key>
      bool contains(const Key& k) const {
         return find(k) != end();
      }
      /// The iterator of a live row of this index.
      iterator iterator_to(const T& row) const noexcept { return iterator(&node_of(row)->_hooks[K]); }

    private:
      friend class undo_index;
      offset_node_base* header() const noexcept { return const_cast<offset_node_base*>(&_header); }

      uint64_t _size = 0;
      offset_node_base _header;
   };

 private:
   template <typename Seq>
   struct index_set;
   template <std::size_t... K>
   struct index_set<std::index_sequence<K...>> : ordered_index<K>... {};

   // A singly linked circular list threaded through one hook; new entries go in front.
   struct hook_list {
      uint64_t _size = 0;
      offset_node_base _header;

      hook_list() noexcept { _header.set_right(&_header); }
      offset_node_base* header() noexcept { return &_header; }
      offset_node_base* front() noexcept { return _header.right(); }
      bool empty() noexcept { return front() == &_header; }
      void push_front(offset_node_base* h) noexcept {
         h->set_right(_header.right());
         _header.set_right(h);
         ++_size;
      }
   };

 public:
   /// One undo level (32 bytes).
   struct undo_state {
      bip::offset_ptr<T> saved_values_mark;
      bip::offset_ptr<T> removed_rows_mark;
      int64_t first_new_id = 0;
      uint64_t level_stamp = 0;
   };

 private:
   using level_allocator = typename Allocator::template rebind<undo_state>::other;
   using level_deque = boost::container::deque<undo_state, level_allocator,
                                               boost::container::deque_options_t<boost::container::block_bytes<512>>>;
   using node_allocator = typename Allocator::template rebind<node>::other;
   using old_node_allocator = typename Allocator::template rebind<old_node>::other;

 public:
   explicit undo_index(segment_manager_type* manager)
       : _undo_levels(level_allocator(manager)),
         _node_pool(manager),
         _saved_node_pool(manager),
         _node_size(sizeof(node)),
         _index_size(sizeof(undo_index)) {}
   explicit undo_index(const Allocator& alloc) : undo_index(alloc.get_segment_manager()) {}

   undo_index(const undo_index&) = delete;
   undo_index& operator=(const undo_index&) = delete;

   ~undo_index() {
      dispose_undo();
      if constexpr (index_count > 1) reset_secondary(std::make_index_sequence<index_count - 1>{});
      algo::clear_and_dispose(index<0>().header(), [this](offset_node_base* h) { dispose_node(*node_of_hook<0>(h)); });
      index<0>()._size = 0;
   }

   /// Holds one undo level of this index; undoes it when destroyed while still armed.
   class session {
    public:
      /// Adopts the newest level when `armed` (the level must have been begun already).
      session(undo_index& idx, bool armed) noexcept : _index(&idx), _armed(armed) {}
      session(session&& other) noexcept : _index(other._index), _armed(std::exchange(other._armed, false)) {}
      session& operator=(session&& other) noexcept {
         if (this != &other) {
            if (_armed) _index->undo();
            _index = other._index;
            _armed = std::exchange(other._armed, false);
         }
         return *this;
      }
      ~session() {
         if (_armed) _index->undo();
      }
      /// Keeps the level on the undo stack.
      void push() noexcept { _armed = false; }
      void squash() noexcept {
         if (_armed) _index->squash_and_compress();
         _armed = false;
      }
      void undo() noexcept {
         if (_armed) _index->undo();
         _armed = false;
      }
      bool armed() const noexcept { return _armed; }

    private:
      undo_index* _index;
      bool _armed;
   };

   // ---- lookups ----

   template <std::size_t K>
   const ordered_index<K>& get() const noexcept {
      return static_cast<const ordered_index<K>&>(_indices);
   }
   template <typename Tag>
   const auto& get() const noexcept {
      constexpr std::size_t k = index_of_tag<Tag>();
      static_assert(k < index_count, "no index of this row type has the tag");
      return get<k>();
   }

   using iterator = typename ordered_index<0>::iterator;
   iterator begin() const noexcept { return get<0>().begin(); }
   iterator end() const noexcept { return get<0>().end(); }
   uint64_t size() const noexcept { return get<0>().size(); }
   bool empty() const noexcept { return get<0>().empty(); }
   template <typename Key>
   iterator find(const Key& k) const {
      return get<0>().find(k);
   }
   template <typename Key>
   iterator lower_bound(const Key& k) const {
      return get<0>().lower_bound(k);
   }
   template <typename Key>
   iterator upper_bound(const Key& k) const {
      return get<0>().upper_bound(k);
   }

   // ---- changes ----

   /// Creates a row: its id is set, then `constructor(row)` fills the other fields.
   template <typename Constructor>
   const T& emplace(Constructor&& constructor) {
      auto p = _node_pool.allocate(1);
      node* n = p.get();
      try {
         construct_node(n);
      } catch (...) {
         _node_pool.deallocate(p, 1);
         throw;
      }
      try {
         n->_item.id = id_type(_next_row_id);
         constructor(n->_item);
         n->_item.id = id_type(_next_row_id);  // the id index relies on it
      } catch (...) {
         dispose_node(*n);
         throw;
      }
      if (!insert_impl<1>(*n)) {
         dispose_node(*n);
         boost::throw_exception(
            std::logic_error("could not insert object, most likely a uniqueness constraint was violated"),
            BOOST_CURRENT_LOCATION);
      }
      algo::push_back(index<0>().header(), &n->_hooks[0]);
      ++index<0>()._size;
      n->_stamp = _undo_levels.empty() ? 0 : _level_clock;
      ++_next_row_id;
      return n->_item;
   }

   /// Runs `modifier(row&)` and re-sorts the row. On a key clash the row gets back the value
   /// saved by this call, or is removed when this call saved none, and logic_error is thrown.
   template <typename Modifier>
   void modify(const T& row, Modifier&& modifier) {
      node* n = node_of(row);
      old_node* backup = on_modify(*n);
      const id_type id = n->_item.id;
      try {
         modifier(n->_item);
      } catch (...) {
         n->_item.id = id;
         finish_modify(*n, backup);
         throw;
      }
      n->_item.id = id;
      if (!finish_modify(*n, backup)) {
         boost::throw_exception(
            std::logic_error("could not modify object, most likely a uniqueness constraint was violated"),
            BOOST_CURRENT_LOCATION);
      }
   }

   /// Removes a live row; it is kept for undo when it existed before the newest level.
   void remove(const T& row) noexcept {
      node* n = node_of(row);
      assert(n->_hooks[0].balance() != balance::removed && "remove of a row that is not linked");
      erase_all(*n, std::make_index_sequence<index_count>{});
      if (_undo_levels.empty() || id_value(n->_item) >= _undo_levels.back().first_new_id) {
         dispose_node(*n);
      } else {
         n->_hooks[0].set_balance(balance::removed);
         _removed_rows.push_front(&n->_hooks[0]);
      }
   }

   void remove_object(int64_t id) {
      auto it = get<0>().find(id_type(id));
      if (it == get<0>().end()) {
         // lexical_cast writes the id as the global locale writes numbers (grouping included).
         boost::throw_exception(std::out_of_range(boost::lexical_cast<std::string>(id)), BOOST_CURRENT_LOCATION);
      }
      remove(*it);
   }

   // ---- levels ----

   session start_undo_session(bool enabled) {
      if (enabled) add_session();
      return session(*this, enabled);
   }

   void add_session() {
      _undo_levels.emplace_back();
      undo_state& level = _undo_levels.back();
      level.saved_values_mark = _saved_values.empty() ? nullptr : &old_of_hook(_saved_values.front())->_item;
      level.removed_rows_mark =
         _removed_rows.empty() ? nullptr : &node_of_hook<0>(_removed_rows.front())->_item;
      level.first_new_id = _next_row_id;
      level.level_stamp = ++_level_clock;
      _revision = wrap_add(_revision, 1);
   }

   /// Puts the index back in the state it had when the newest level began.
   void undo() noexcept {
      if (_undo_levels.empty()) return;
      const undo_state& level = _undo_levels.back();

      // Rows created in the level.
      offset_node_base* h = algo::lower_bound(index<0>().header(), id_type(level.first_new_id), key_compare<0>{});
      while (h != index<0>().header()) {
         offset_node_base* next = algo::next_node(h);
         node* n = node_of_hook<0>(h);
         erase_all(*n, std::make_index_sequence<index_count>{});
         dispose_node(*n);
         h = next;
      }

      // Rows changed in the level get their saved values back.
      offset_node_base* mark = level.saved_values_mark ? hook_of_old_item(level.saved_values_mark.get()) : _saved_values.header();
      offset_node_base* e = _saved_values.front();
      _saved_values.header()->set_right(mark);
      while (e != mark) {
         offset_node_base* next = e->right();
         old_node* o = old_of_hook(e);
         if (o->_saved_stamp < level.level_stamp) {
            node* live = o->_live_node.get();
            const uint64_t kept = same_keys(live->_item, o->_item);
            live->_item = std::move(o->_item);
            live->_stamp = o->_saved_stamp;
            if (live->_hooks[0].balance() != balance::removed) post_modify<false, 1>(*live, kept);
         }
         release_old(o);
         --_saved_values._size;
         e = next;
      }

      // Rows removed in the level come back.
      mark = level.removed_rows_mark ? hook_of_item(level.removed_rows_mark.get()) : _removed_rows.header();
      e = _removed_rows.front();
      _removed_rows.header()->set_right(mark);
      while (e != mark) {
         offset_node_base* next = e->right();
         node* n = node_of_hook<0>(e);
         if (id_value(n->_item) < level.first_new_id) {
            n->_hooks[0].set_balance(balance::zero);
            if (!insert_impl<0>(*n)) detail::abort_unrestorable_row(demangled_type_name<T>(), id_value(n->_item));
         } else {
            dispose_node(*n);
         }
         --_removed_rows._size;
         e = next;
      }

      _next_row_id = level.first_new_id;
      _undo_levels.pop_back();
      _revision = wrap_add(_revision, -1);
   }

   /// Drops the newest level; its changes stay and belong to the level below (or become
   /// permanent when it was the only one). Records are not compacted.
   void squash() noexcept {
      if (_undo_levels.empty()) return;
      if (_undo_levels.size() == 1) dispose_undo();
      _undo_levels.pop_back();
      _revision = wrap_add(_revision, -1);
   }

   /// Merges the newest level into the one below, dropping the records the lower level
   /// already has.
   void squash_and_compress() noexcept {
      if (_undo_levels.size() >= 2) compress_impl(_undo_levels[_undo_levels.size() - 2]);
      squash();
   }

   /// Forgets the levels whose upper revision is at most `revision` (unsigned comparison).
   void commit(uint64_t revision) noexcept {
      const uint64_t current = static_cast<uint64_t>(_revision);
      if (revision >= current) {
         dispose_undo();
         _undo_levels.clear();
         return;
      }
      const uint64_t d = current - revision;
      const uint64_t n = _undo_levels.size();
      if (d >= n) return;
      const std::size_t k = static_cast<std::size_t>(n - d);
      const undo_state& keep = _undo_levels[k];
      // The entries at the kept level's marks stay as the tails of the lists: the level
      // needs them to find the end of its records.
      if (keep.saved_values_mark) {
         offset_node_base* tail = hook_of_old_item(keep.saved_values_mark.get());
         offset_node_base* e = tail->right();
         tail->set_right(_saved_values.header());
         while (e != _saved_values.header()) {
            offset_node_base* next = e->right();
            release_old(old_of_hook(e));
            --_saved_values._size;
            e = next;
         }
      }
      if (keep.removed_rows_mark) {
         offset_node_base* tail = hook_of_item(keep.removed_rows_mark.get());
         offset_node_base* e = tail->right();
         tail->set_right(_removed_rows.header());
         while (e != _removed_rows.header()) {
            offset_node_base* next = e->right();
            dispose_node(*node_of_hook<0>(e));
            --_removed_rows._size;
            e = next;
         }
      }
      _undo_levels.erase(_undo_levels.begin(), _undo_levels.begin() + static_cast<std::ptrdiff_t>(k));
   }

   void undo_all() noexcept {
      while (!_undo_levels.empty()) undo();
   }

   // ---- revisions ----

   int64_t revision() const noexcept { return _revision; }

   /// (revision with every level undone, present revision).
   std::pair<int64_t, int64_t> undo_stack_revision_range() const noexcept {
      return {wrap_add(_revision, -static_cast<int64_t>(_undo_levels.size())), _revision};
   }

   void set_revision(uint64_t revision) {
      if (!_undo_levels.empty()) {
         boost::throw_exception(std::logic_error("cannot set revision while there is an existing undo stack"),
                                BOOST_CURRENT_LOCATION);
      }
      if (revision < static_cast<uint64_t>(_revision)) {
         boost::throw_exception(std::logic_error("revision cannot decrease"), BOOST_CURRENT_LOCATION);
      }
      _revision = static_cast<int64_t>(revision);
   }

   /// Refuses an index laid out by a different build.
   void validate() const {
      if (_node_size != sizeof(node) || _index_size != sizeof(undo_index)) {
         boost::throw_exception(std::runtime_error("content of memory does not match data expected by executable"),
                                BOOST_CURRENT_LOCATION);
      }
   }

   // ---- release steps ----

   /// Releases every saved copy and every removed row kept for undo.
   void dispose_undo() noexcept {
      offset_node_base* e = _saved_values.front();
      while (e != _saved_values.header()) {
         offset_node_base* next = e->right();
         release_old(old_of_hook(e));
         e = next;
      }
      _saved_values.header()->set_right(_saved_values.header());
      _saved_values._size = 0;
      e = _removed_rows.front();
      while (e != _removed_rows.header()) {
         offset_node_base* next = e->right();
         dispose_node(*node_of_hook<0>(e));
         e = next;
      }
      _removed_rows.header()->set_right(_removed_rows.header());
      _removed_rows._size = 0;
   }

   /// Destroys a row that is in no tree and no list and returns its node to the pool.
   void dispose_node(node& n) noexcept {
      n.~node();
      _node_pool.deallocate(typename std::allocator_traits<node_allocator>::pointer(&n), 1);
   }

   // ---- observers ----

   uint64_t undo_level_count() const noexcept { return _undo_levels.size(); }
   int64_t next_id() const noexcept { return _next_row_id; }
   uint64_t saved_value_count() const noexcept { return _saved_values._size; }
   uint64_t removed_row_count() const noexcept { return _removed_rows._size; }
   uint64_t node_freelist_size() const noexcept { return _node_pool.freelist_size(); }
   uint64_t saved_node_freelist_size() const noexcept { return _saved_node_pool.freelist_size(); }
   /// Bytes held on the free lists of rows and saved copies.
   uint64_t freelist_memory_usage() const noexcept {
      return _node_pool.freelist_size() * sizeof(node) + _saved_node_pool.freelist_size() * sizeof(old_node);
   }
   static constexpr std::size_t node_size() noexcept { return sizeof(node); }
   static constexpr std::size_t saved_node_size() noexcept { return sizeof(old_node); }
   segment_manager_type* get_segment_manager() const noexcept { return _node_pool.get_segment_manager(); }

   /// True when every tree is a well-formed AVL tree in strict key order with the right
   /// count, and the list counts match their lengths. For tests and repair tools.
   bool check_invariants() const {
      return check_trees(std::make_index_sequence<index_count>{}) && list_length(_saved_values) == _saved_values._size &&
             list_length(_removed_rows) == _removed_rows._size;
   }

 private:
   template <typename Tag>
   static constexpr std::size_t index_of_tag() {
      constexpr std::array<bool, index_count> found{detail::has_tag<typename Indices::tag_list_type, Tag>()...};
      for (std::size_t i = 0; i < index_count; ++i)
         if (found[i]) return i;
      return index_count;
   }

   template <std::size_t K>
   ordered_index<K>& index() noexcept {
      return static_cast<ordered_index<K>&>(_indices);
   }

   static int64_t id_value(const T& row) noexcept { return row.id._id; }

   static int64_t wrap_add(int64_t a, int64_t b) noexcept {
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
   }

   void construct_node(node* n) {
      if constexpr (std::is_constructible_v<T, segment_manager_type*>) {
         ::new (static_cast<void*>(n)) node(get_segment_manager());
      } else {
         ::new (static_cast<void*>(n)) node();
      }
   }

   void release_old(old_node* o) noexcept {
      o->~old_node();
      _saved_node_pool.deallocate(typename std::allocator_traits<old_node_allocator>::pointer(o), 1);
   }

   // Links the row into indices K and up, each with a uniqueness check; on a clash the
   // indices already entered are left again and the result is false.
   template <std::size_t K>
   bool insert_impl(node& n) {
      if constexpr (K == index_count) {
         return true;
      } else {
         auto& idx = index<K>();
         typename algo::insert_commit_data data;
         key_compare<K> comp;
         if (!algo::insert_unique_check(idx.header(), comp.key(n._item), comp, data).second) return false;
         algo::insert_unique_commit(idx.header(), &n._hooks[K], data);
         ++idx._size;
         if (insert_impl<K + 1>(n)) return true;
         algo::erase(idx.header(), &n._hooks[K]);
         --idx._size;
         return false;
      }
   }

   template <std::size_t K>
   void erase_one(node& n) noexcept {
      algo::erase(index<K>().header(), &n._hooks[K]);
      --index<K>()._size;
   }
   template <std::size_t... K>
   void erase_all(node& n, std::index_sequence<K...>) noexcept {
      (erase_one<K>(n), ...);
   }

   template <std::size_t... K>
   void reset_secondary(std::index_sequence<K...>) noexcept {
      ((algo::init_header(index<K + 1>().header()), index<K + 1>()._size = 0), ...);
   }

   // Bit K set: the key of index K is the same for both values (neither orders before the
   // other), so a row that moves from one value to the other keeps its place in that tree.
   template <std::size_t K = 1>
   static uint64_t same_keys(const T& a, const T& b) {
      if constexpr (K >= index_count) {
         return 0;
      } else {
         key_compare<K> c;
         const bool same = !c.comp(c.key(a), c.key(b)) && !c.comp(c.key(b), c.key(a));
         return (same ? uint64_t(1) << K : 0) | same_keys<K + 1>(a, b);
      }
   }

   // Re-sorts a changed row in indices K and up, except those whose bit is set in `kept`
   // (see same_keys: checking the neighbours there would only cost their cache misses). With
   // Unique, a clash links the row just before the row it clashes with (keeping the tree
   // whole) and stops with false.
   template <bool Unique, std::size_t K>
   bool post_modify(node& n, uint64_t kept = 0) {
      if constexpr (K == index_count) {
         return true;
      } else {
         if ((kept >> K) & 1) return post_modify<Unique, K + 1>(n, kept);
         auto& idx = index<K>();
         offset_node_base* h = &n._hooks[K];
         offset_node_base* header = idx.header();
         node_compare<K> less;
         offset_node_base* prev = algo::prev_node(h);
         offset_node_base* next = algo::next_node(h);
         const bool in_place = (prev == header || less(prev, h)) && (next == header || less(h, next));
         if (!in_place) {
            algo::erase(header, h);
            if constexpr (Unique) {
               typename algo::insert_commit_data data;
               key_compare<K> comp;
               auto check = algo::insert_unique_check(header, comp.key(n._item), comp, data);
               if (!check.second) {
                  algo::insert_before(header, check.first, h);
                  return false;
               }
               algo::insert_unique_commit(header, h, data);
            } else {
               algo::insert_equal_upper_bound(header, h, less);
            }
         }
         return post_modify<Unique, K + 1>(n, kept);
      }
   }

   old_node* on_modify(node& n) {
      if (_undo_levels.empty()) return nullptr;
      if (n._stamp >= _undo_levels.back().level_stamp) return nullptr;
      auto p = _saved_node_pool.allocate(1);
      old_node* o = p.get();
      try {
         ::new (static_cast<void*>(o)) old_node(n._item, n._stamp, &n);
      } catch (...) {
         _saved_node_pool.deallocate(p, 1);
         throw;
      }
      _saved_values.push_front(&o->_hook);
      n._stamp = _level_clock;
      return o;
   }

   // Re-sorts after a change; repairs a clash. True when the change stands.
   bool finish_modify(node& n, old_node* backup) noexcept {
      // The saved copy holds the value the row was sorted by.
      if (post_modify<true, 1>(n, backup != nullptr ? same_keys(n._item, backup->_item) : 0)) return true;
      if (backup != nullptr) {
         n._item = std::move(backup->_item);
         n._stamp = backup->_saved_stamp;
         post_modify<true, 1>(n);
         // The copy was put in front by this very call.
         _saved_values.header()->set_right(backup->_hook.right());
         --_saved_values._size;
         release_old(backup);
      } else {
         remove(n._item);
      }
      return false;
   }

   // Walks every record made since `below` began, its own and the newest level's: a copy that
   // `below` took of a row the newest level removed goes into the removed row, so that no
   // copy of it stays.
   void compress_impl(const undo_state& below) noexcept {
      offset_node_base* mark =
         below.saved_values_mark ? hook_of_old_item(below.saved_values_mark.get()) : _saved_values.header();
      offset_node_base* prev = _saved_values.header();
      offset_node_base* e = prev->right();
      while (e != mark) {
         offset_node_base* next = e->right();
         old_node* o = old_of_hook(e);
         bool drop = false;
         if (o->_saved_stamp >= below.level_stamp) {
            drop = true;
         } else {
            node* live = o->_live_node.get();
            if (live->_hooks[0].balance() == balance::removed) {
               // The removed row must come back with the value the lower level knew.
               live->_item = std::move(o->_item);
               live->_stamp = o->_saved_stamp;
               drop = true;
            }
         }
         if (drop) {
            prev->set_right(next);
            --_saved_values._size;
            release_old(o);
         } else {
            prev = e;
         }
         e = next;
      }

      mark = below.removed_rows_mark ? hook_of_item(below.removed_rows_mark.get()) : _removed_rows.header();
      prev = _removed_rows.header();
      e = prev->right();
      while (e != mark) {
         offset_node_base* next = e->right();
         node* n = node_of_hook<0>(e);
         if (id_value(n->_item) >= below.first_new_id) {
            prev->set_right(next);
            --_removed_rows._size;
            dispose_node(*n);
         } else {
            prev = e;
         }
         e = next;
      }
   }

   template <std::size_t... K>
   bool check_trees(std::index_sequence<K...>) const {
      return (check_tree<K>() && ...);
   }
   template <std::size_t K>
   bool check_tree() const {
      const auto& idx = get<K>();
      offset_node_base* header = idx.header();
      if (!algo::verify(header)) return false;
      uint64_t count = 0;
      node_compare<K> less;
      offset_node_base* prev = nullptr;
      for (offset_node_base* h = algo::begin_node(header); h != header; h = algo::next_node(h)) {
         if (prev != nullptr && !less(prev, h)) return false;
         if (h->balance() == balance::removed) return false;
         prev = h;
         ++count;
      }
      return count == idx._size;
   }
   static uint64_t list_length(const hook_list& list) noexcept {
      uint64_t count = 0;
      auto& l = const_cast<hook_list&>(list);
      for (offset_node_base* e = l.front(); e != l.header(); e = e->right()) ++count;
      return count;
   }

   index_set<std::make_index_sequence<index_count>> _indices;
   level_deque _undo_levels;
   hook_list _saved_values;
   hook_list _removed_rows;
   node_allocator _node_pool;
   old_node_allocator _saved_node_pool;
   int64_t _next_row_id = 0;
   int64_t _revision = 0;
   uint64_t _level_clock = 0;
   uint32_t _node_size;
   uint32_t _index_size;
};

// ---- mapping of a Boost.MultiIndex declaration onto an undoable index ----

template <typename MultiIndexContainer, typename SegmentManager = pinnable_mapped_file::segment_manager>
struct multi_index_to_undo_index_impl;

template <typename T, typename IndexedBy, typename A, typename SegmentManager>
struct multi_index_to_undo_index_impl<boost::multi_index_container<T, IndexedBy, A>, SegmentManager> {
   template <typename List>
   struct apply;
   template <typename... I>
   struct apply<detail::type_list<I...>> {
      using type = undo_index<T, tovarix_node_allocator<T, SegmentManager>, I...>;
   };
   template <typename Decl>
   struct unpack;
   template <typename... I>
   struct unpack<boost::multi_index::indexed_by<I...>> {
      using type = typename apply<typename detail::strip_na<detail::type_list<>, I...>::type>::type;
   };
   using type = typename unpack<IndexedBy>::type;
};

// ---- type-erased wrappers through which the database drives every index ----

class abstract_session {
 public:
   virtual ~abstract_session() = default;
   virtual void push() = 0;
   virtual void squash() = 0;
   virtual void undo() = 0;
};

template <typename Session>
class session_impl : public abstract_session {
 public:
   explicit session_impl(Session&& s) noexcept : _session(std::move(s)) {}
   void push() override { _session.push(); }
   void squash() override { _session.squash(); }
   void undo() override { _session.undo(); }

 private:
   Session _session;
};

class abstract_index {
 public:
   explicit abstract_index(void* index) noexcept : _index(index) {}
   virtual ~abstract_index() = default;
   virtual void set_revision(uint64_t revision) = 0;
   virtual std::unique_ptr<abstract_session> start_undo_session(bool enabled) = 0;
   virtual int64_t revision() const = 0;
   virtual void undo() const = 0;
   virtual void squash() const = 0;
   virtual void commit(int64_t revision) const = 0;
   virtual void undo_all() const = 0;
   virtual uint32_t type_id() const = 0;
   virtual uint64_t row_count() const = 0;
   virtual uint64_t freelist_memory_usage() const = 0;
   virtual const std::string& type_name() const = 0;
   virtual std::pair<int64_t, int64_t> undo_stack_revision_range() const = 0;
   virtual void remove_object(int64_t id) = 0;

   /// The undoable index itself.
   void* get() const noexcept { return _index; }

 private:
   void* _index;
};

template <typename BaseIndex>
class index_impl : public abstract_index {
 public:
   using base_index_type = BaseIndex;

   index_impl(BaseIndex& base, std::string type_name)
       : abstract_index(&base), _base(base), _type_name(std::move(type_name)) {}
   explicit index_impl(BaseIndex& base) : index_impl(base, demangled_type_name<typename BaseIndex::value_type>()) {}

   void set_revision(uint64_t revision) override { _base.set_revision(revision); }

   std::unique_ptr<abstract_session> start_undo_session(bool enabled) override {
      if (enabled) _base.add_session();
      try {
         return std::make_unique<session_impl<typename BaseIndex::session>>(typename BaseIndex::session(_base, enabled));
      } catch (...) {
         // The level just begun would otherwise be owned by nobody.
         if (enabled) _base.undo();
         throw;
      }
   }

   int64_t revision() const override { return _base.revision(); }
   void undo() const override { _base.undo(); }
   void squash() const override { _base.squash_and_compress(); }
   // The signed revision passes on in its 64 bits: a negative one commits everything.
   void commit(int64_t revision) const override { _base.commit(static_cast<uint64_t>(revision)); }
   void undo_all() const override { _base.undo_all(); }
   uint32_t type_id() const override { return BaseIndex::value_type::type_id; }
   uint64_t row_count() const override { return _base.size(); }
   uint64_t freelist_memory_usage() const override { return _base.freelist_memory_usage(); }
   const std::string& type_name() const override { return _type_name; }
   std::pair<int64_t, int64_t> undo_stack_revision_range() const override { return _base.undo_stack_revision_range(); }
   void remove_object(int64_t id) override { _base.remove_object(id); }

   BaseIndex& base() const noexcept { return _base; }

 private:
   BaseIndex& _base;
   std::string _type_name;
};

/// The undoable index that the database keeps for a Boost.MultiIndex declaration.
template <typename MultiIndexContainer>
using generic_index = typename multi_index_to_undo_index_impl<MultiIndexContainer>::type;

/// The wrapper the database registers for one declaration.
template <typename MultiIndexContainer>
class index : public index_impl<generic_index<MultiIndexContainer>> {
 public:
   using index_impl<generic_index<MultiIndexContainer>>::index_impl;
};

}  // namespace tovarix
