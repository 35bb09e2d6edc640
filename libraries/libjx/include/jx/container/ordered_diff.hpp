#pragma once
// The change of an ordered list: removals at source positions, then insertions at target
// positions. `diff_result` is the record that block headers carry for a policy change;
// packed as the removal positions (a count, then each position) and the insertions (a
// count, then each position with its element).
//
// `diff` is one forward scan with a look-ahead of one element (every node must compute the
// same diff, so the scan is fixed, not minimal). `apply_diff` trusts nothing: every position
// is checked before it is used, and a bad diff fails with jx::assert_exception having
// applied exactly the entries before the failing one.

#include <jx/exception/exception.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace jx {

template <typename T, typename SizeType, template <typename...> class Container>
struct ordered_diff_result {
   Container<SizeType> remove_indexes;
   Container<std::pair<SizeType, T>> insert_indexes;

   friend bool operator==(const ordered_diff_result&, const ordered_diff_result&) = default;
};

template <typename T, typename SizeType = size_t, template <typename...> class Container = std::vector>
   requires std::is_unsigned_v<SizeType>
class ordered_diff {
 public:
   using diff_result = ordered_diff_result<T, SizeType, Container>;

   /// The diff that turns `source` into `target`; each list may hold up to
   /// max(SizeType) + 1 elements.
   static diff_result diff(const Container<T>& source, const Container<T>& target) {
      JX_ASSERT(source.empty() || (source.size() - 1) <= std::numeric_limits<SizeType>::max());
      JX_ASSERT(target.empty() || (target.size() - 1) <= std::numeric_limits<SizeType>::max());
      diff_result result;
      size_t s = 0;
      size_t t = 0;
      const size_t ns = source.size();
      const size_t nt = target.size();
      while (s < ns || t < nt) {
         if (s < ns && t < nt) {
            if (source[s] == target[t]) {
               ++s;
               ++t;
            } else if ((s == ns - 1 && t == nt - 1) || (s + 1 < ns && t + 1 < nt && source[s + 1] == target[t + 1])) {
               result.remove_indexes.push_back(static_cast<SizeType>(s));
               result.insert_indexes.emplace_back(static_cast<SizeType>(t), target[t]);
               ++s;
               ++t;
            } else if (t + 1 < nt && source[s] == target[t + 1]) {
               result.insert_indexes.emplace_back(static_cast<SizeType>(t), target[t]);
               ++t;
            } else {
               result.remove_indexes.push_back(static_cast<SizeType>(s));
               ++s;
            }
         } else if (s < ns) {
            result.remove_indexes.push_back(static_cast<SizeType>(s));
            ++s;
         } else {
            result.insert_indexes.emplace_back(static_cast<SizeType>(t), target[t]);
            ++t;
         }
      }
      return result;
   }

   /// Applies a diff given as an lvalue: the caller's diff is left unchanged.
   template <typename Diff>
      requires std::is_same_v<std::remove_cvref_t<Diff>, diff_result> && std::is_lvalue_reference_v<Diff>
   static Container<T> apply_diff(Container<T>&& container, Diff&& diff) {
      diff_result copy = diff;
      return apply(std::move(container), copy);
   }

   /// Applies a diff given as an rvalue: its lists are taken over (left empty, also on failure).
   static Container<T> apply_diff(Container<T>&& container, diff_result&& diff) {
      diff_result taken;
      taken.remove_indexes = std::move(diff.remove_indexes);
      taken.insert_indexes = std::move(diff.insert_indexes);
      diff.remove_indexes.clear();
      diff.insert_indexes.clear();
      return apply(std::move(container), taken);
   }

 private:
   static Container<T> apply(Container<T>&& container, diff_result& diff) {
      for (size_t i = 0; i < diff.remove_indexes.size(); ++i) {
         JX_ASSERT(i == 0 || diff.remove_indexes[i] > diff.remove_indexes[i-1],
                   "diff.remove_indexes not strictly monotonically increasing: current index ${c}, previous index ${p}",
                   ("c", diff.remove_indexes[i])("p", diff.remove_indexes[i == 0 ? 0 : i - 1]));
         // Every earlier removal moved the later elements one place to the front.
         const size_t updated_index = size_t(diff.remove_indexes[i]) - i;
         JX_ASSERT(updated_index < container.size(), "diff.remove_indexes index ${idx} - i ${i} not in range ${s}",
                   ("idx", diff.remove_indexes[i])("i", uint64_t(i))("s", uint64_t(container.size())));
         container.erase(container.begin() + static_cast<std::ptrdiff_t>(updated_index));
      }
      for (size_t i = 0; i < diff.insert_indexes.size(); ++i) {
         JX_ASSERT(i == 0 || diff.insert_indexes[i].first > diff.insert_indexes[i-1].first,
                   "diff.insert_indexes not strictly monotonically increasing: current index ${c}, previous index ${p}",
                   ("c", diff.insert_indexes[i].first)("p", diff.insert_indexes[i == 0 ? 0 : i - 1].first));
         const size_t index = diff.insert_indexes[i].first;
         JX_ASSERT(index <= container.size(), "diff.insert_indexes index ${idx} not in range ${s}",
                   ("idx", diff.insert_indexes[i].first)("s", uint64_t(container.size())));
         container.insert(container.begin() + static_cast<std::ptrdiff_t>(index), std::move(diff.insert_indexes[i].second));
      }
      return std::move(container);
   }
};

template <typename T, typename SizeType, template <typename...> class Container>
struct reflector<ordered_diff_result<T, SizeType, Container>> {
   using type = ordered_diff_result<T, SizeType, Container>;
   using is_defined = std::true_type;
   using is_enum = std::false_type;
   using bases = detail::reflected_bases<>;
   static constexpr std::size_t local_member_count = 2;
   static constexpr std::size_t total_member_count = 2;
   template <typename Visitor>
   static void visit(Visitor&& v) {
      v("remove_indexes", &type::remove_indexes);
      v("insert_indexes", &type::insert_indexes);
   }
   static const char* name() { return "jx::ordered_diff::diff_result"; }
};

template <typename T, typename SizeType, template <typename...> class Container>
struct get_typename<ordered_diff_result<T, SizeType, Container>> {
   static const char* name() { return "jx::ordered_diff::diff_result"; }
};

}  // namespace jx
