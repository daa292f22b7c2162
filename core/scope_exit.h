// A step that runs when the scope ends, also when the scope is left by an error: the
// clean-up of a display, a cursor or a handle that an operation took.
#pragma once

#include <utility>

template <class F>
class TScopeExit {
public:
    explicit TScopeExit(F step) : FStep(std::move(step)) {}
    ~TScopeExit() { FStep(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

private:
    F FStep;
};
