// Result plumbing shared by the codec's readers and writers.
#pragma once

#include <utility>

#include "types/result.h"

// Evaluates a Result-valued expression; on error returns it from the enclosing
// function, otherwise moves the value into `lhs`.
//   CODEC_ASSIGN(auto count, read_u64(r));
// NOLINTBEGIN(bugprone-macro-parentheses) `tmp` is a declared identifier and `lhs` may be a declaration.
#define CODEC_CONCAT_INNER_(a, b) a##b
#define CODEC_CONCAT_(a, b) CODEC_CONCAT_INNER_(a, b)
#define CODEC_ASSIGN(lhs, expr) CODEC_ASSIGN_IMPL_(CODEC_CONCAT_(codec_result_, __LINE__), lhs, expr)
#define CODEC_ASSIGN_IMPL_(tmp, lhs, expr)                  \
    auto tmp = (expr);                                      \
    if (!tmp) return ::types::fail(std::move(tmp).error()); \
    lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
