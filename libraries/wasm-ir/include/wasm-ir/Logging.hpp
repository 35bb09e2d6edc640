#pragma once
// The WebAssembly library's small category logger: printf-style lines on standard output,
// each category switched on or off process-wide.

namespace Log {

enum class Category : int { error = 0, debug = 1, metrics = 2, num = 3 };

/// On for error, off for debug and metrics at start.
extern bool categoryEnabled[int(Category::num)];

/// Throws "dozi assert: category < Category::num" for a category outside the three.
void setCategoryEnabled(Category category, bool enabled);
bool isCategoryEnabled(Category category);

/// Formats onto standard output and flushes it when the category is on.
void printf(Category category, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Log
