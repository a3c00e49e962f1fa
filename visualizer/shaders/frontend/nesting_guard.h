#pragma once

namespace visualizer::hlsl {

// Keeps the parser's nesting count balanced on every way out of a grammar
// method; `ok` is false once the bound has been passed.
class NestingGuard {
public:
    NestingGuard(bool ok, int& counter) : ok_(ok), counter_(counter) {}
    ~NestingGuard() { --counter_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
    int& counter_;
};

}  // namespace visualizer::hlsl
