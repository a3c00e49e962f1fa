#pragma once

// The scanner of the expression language, written by hand so that no input can make it
// fail other than by running out of memory. One scanner belongs to one compile call.

#include <cstdint>
#include <string>

#include "visualizer/expr/grammar.hpp"

struct xev_compile_context;

struct xev_scanner {
    enum Mode : uint8_t { Normal, BlockComment, LineComment };
    std::string text;
    size_t position = 0;
    Mode mode = Normal;
    int32_t line = 1;
    int32_t column = 0;
    XEV_LTYPE last{1, 0, 1, 0};  // the location of the last matched text
};

int xev_lex_init(xev_scanner** scanner);
xev_scanner* xev__scan_string(const char* text, xev_scanner* scanner);
void xev__delete_buffer(xev_scanner* buffer, xev_scanner* scanner);
int xev_lex_destroy(xev_scanner* scanner);

int xev_lex(XEV_STYPE* value, XEV_LTYPE* location, xev_compile_context* context,
            xev_scanner* scanner);
int xev_parse(xev_compile_context* context, xev_scanner* scanner);

// Records a compile error in the context, replacing the previous one.
void xev_record_error(xev_compile_context* context, int32_t line, int32_t startColumn,
                      int32_t endColumn, const char* message);
void xev_error(XEV_LTYPE* location, xev_compile_context* context, xev_scanner* scanner,
               const char* message);
