/*
 * Models a terminal screen driven by libvterm's state layer: feed hands bytes to vterm, which
 * calls back into State to put glyphs, erase, scroll and change the pen, the properties or the
 * size. State holds two grids, primary and alternate, of which alternateUp picks the one shown,
 * plus the current pen and cursor visibility; the cursor position itself is asked of vterm. Rows
 * keep only the cells written and a blank pen for the rest, and grids scroll by reordering row
 * indices. rowText reads one row as plain text, and render rebuilds the whole visible screen as
 * one escape sequence stream that starts from a cleared terminal.
 */
#include "host/agents/TerminalScreen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zelto {

namespace {

// The second half of a double-width character.
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;
constexpr int kMaxChars = VTERM_MAX_CHARS_PER_CELL;

// Types must match; two default colours are equal whatever their values, indexed ones compare by
// index and the rest by their RGB bytes.
bool sameColor(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type)
        return false;
    if (a.type & VTERM_COLOR_DEFAULT_MASK)
        return true;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// The drawing attributes vterm sets through setpenattr; equality uses sameColor so default colours
// compare equal.
struct Pen {
    VTermColor fg{};
    VTermColor bg{};
    std::uint8_t underline = 0;
    std::uint8_t font = 0;
    bool bold = false, italic = false, blink = false, reverse = false, strike = false;

    bool operator==(const Pen& o) const {
        return underline == o.underline && font == o.font && bold == o.bold && italic == o.italic &&
               blink == o.blink && reverse == o.reverse && strike == o.strike &&
               sameColor(fg, o.fg) && sameColor(bg, o.bg);
    }
};

// chars holds a base character plus combining ones; kContinuation in chars[0] marks the right half
// of a wide glyph.
struct Cell {
    std::uint32_t chars[kMaxChars] = {}; // ends at the first 0; none: a blank
    Pen pen;
};

// One row of cells; those from `used` on are blanks drawn with `blank`, so clearing a row (what
// every line a program scrolls in costs) touches no cell, and a row holds only the cells written.
struct Row {
    std::vector<Cell> cells;
    // Cells before used are real; cells.size() is at least used, and storage past used is kept for
    // reuse.
    int used = 0;
    Pen blank;

    // Returns a copy; a column past used reads as an empty cell with the blank pen.
    Cell at(int column) const {
        if (column < used)
            return cells[static_cast<std::size_t>(column)];
        Cell c;
        c.pen = blank;
        return c;
    }
    // Makes the blanks below `column` cells of their own.
    void materialize(int column) {
        // Storage only grows here. E.g. used 3 and materialize(6) turn columns 3 to 5 into empty
        // cells with the blank pen and set used to 6; a column at or below used changes nothing.
        if (cells.size() < static_cast<std::size_t>(column))
            cells.resize(static_cast<std::size_t>(column));
        for (; used < column; ++used) {
            auto& c = cells[static_cast<std::size_t>(used)];
            c = Cell{};
            c.pen = blank;
        }
    }
    // Storage is kept, so the next writes reuse it.
    void clear(const Pen& pen) {
        used = 0;
        blank = pen;
    }
    // Narrowing drops cells past the new width; widening adds nothing, as the new columns read as
    // blanks.
    void resize(int columns) {
        if (cells.size() > static_cast<std::size_t>(columns))
            cells.resize(static_cast<std::size_t>(columns));
        used = std::min(used, columns);
    }
};

// The rows of one screen, in the order shown: scrolling turns the order, a few bytes a row,
// and moves no row.
struct Grid {
    std::vector<Row> rows;
    // order[r] is the index in rows of the row shown at position r.
    std::vector<std::uint32_t> order;

    Row& operator[](std::size_t r) { return rows[order[r]]; }
    const Row& operator[](std::size_t r) const { return rows[order[r]]; }
    std::size_t size() const { return order.size(); }
    void clear() {
        rows.clear();
        order.clear();
    }
    // E.g. order [2,0,1] and count 2 keep rows 2 and 0 and reset order to [0,1]; growing adds
    // default-built rows, which State::size then clears with its blank pen.
    void resize(std::size_t count) {
        // The rows of the new size are those shown first; the others go.
        std::vector<Row> kept;
        kept.reserve(count);
        for (std::size_t r = 0; r < std::min(count, order.size()); ++r)
            kept.push_back(std::move(rows[order[r]]));
        kept.resize(count);
        rows = std::move(kept);
        order.resize(count);
        for (std::size_t r = 0; r < count; ++r)
            order[r] = static_cast<std::uint32_t>(r);
    }
};

// Code points from 0x110000 up are written as nothing. E.g. 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// An empty cell is drawn as a space so columns stay aligned.
void appendCellText(std::string& out, const Cell& cell) {
    if (cell.chars[0] == 0) {
        out += ' ';
        return;
    }
    for (int i = 0; i < kMaxChars && cell.chars[i] != 0; ++i)
        appendUtf8(out, cell.chars[i]);
}

// A default colour adds nothing, leaving the reset's default. E.g. foreground index 3 gives ";33",
// index 12 gives ";94", index 200 gives ";38;5;200", and RGB gives ";38;2;r;g;b".
void appendColor(std::string& out, const VTermColor& color, int base, int brightBase) {
    if (color.type & VTERM_COLOR_DEFAULT_MASK)
        return;
    if (VTERM_COLOR_IS_INDEXED(&color)) {
        const int idx = color.indexed.idx;
        if (idx < 8)
            out += ';' + std::to_string(base + idx);
        else if (idx < 16)
            out += ';' + std::to_string(brightBase + idx - 8);
        else
            out += ';' + std::to_string(base + 8) + ";5;" + std::to_string(idx);
        return;
    }
    out += ';' + std::to_string(base + 8) + ";2;" + std::to_string(color.rgb.red) + ';' +
           std::to_string(color.rgb.green) + ';' + std::to_string(color.rgb.blue);
}

// A whole pen from the defaults up: one sequence, whatever the pen before it.
void appendPen(std::string& out, const Pen& pen) {
    // Starting with 0 clears every attribute of the previous pen, so only the ones set here
    // remain.
    out += "\x1B[0";
    if (pen.bold)
        out += ";1";
    if (pen.italic)
        out += ";3";
    if (pen.underline == VTERM_UNDERLINE_SINGLE)
        out += ";4";
    else if (pen.underline == VTERM_UNDERLINE_DOUBLE)
        out += ";21";
    else if (pen.underline == VTERM_UNDERLINE_CURLY)
        out += ";4:3";
    if (pen.blink)
        out += ";5";
    if (pen.reverse)
        out += ";7";
    if (pen.strike)
        out += ";9";
    // E.g. font 1 gives ";11".
    if (pen.font != 0)
        out += ';' + std::to_string(10 + pen.font);
    appendColor(out, pen.fg, 30, 90);
    appendColor(out, pen.bg, 40, 100);
    out += 'm';
}

// vterm counts from 0, the sequence from 1; column 0 is left out, e.g. row 2 column 0 gives ESC[3H
// and row 2 column 4 gives ESC[3;5H.
void appendPosition(std::string& out, int row, int column) {
    out += "\x1B[" + std::to_string(row + 1);
    if (column > 0)
        out += ';' + std::to_string(column + 1);
    out += 'H';
}

} // namespace

// Reached both from TerminalScreen's methods and from vterm's callbacks through a user pointer, so
// it lives behind unique_ptr at a fixed address.
struct TerminalScreen::State {
    VTerm* vt = nullptr;
    VTermState* vstate = nullptr;
    int rows = 1;
    int columns = 1;
    Grid primary;
    Grid alternate;
    bool alternateUp = false;
    bool cursorVisible = true;
    Pen defaultPen;
    Pen pen;

    Grid& grid() { return alternateUp ? alternate : primary; }
    const Grid& grid() const { return alternateUp ? alternate : primary; }

    // Existing rows are cut or kept to the new width; only rows beyond the old count are cleared
    // with the blank pen.
    static void size(Grid& grid, int rows, int columns, const Pen& blank) {
        const auto old = grid.size();
        grid.resize(static_cast<std::size_t>(rows));
        for (std::size_t r = 0; r < grid.size(); ++r) {
            grid[r].resize(columns);
            if (r >= old)
                grid[r].clear(blank);
        }
    }

    void erase(VTermRect rect, const Pen& with) {
        for (int r = rect.start_row; r < rect.end_row; ++r) {
            auto& row = grid()[static_cast<std::size_t>(r)];
            // Materializing before changing blank keeps the columns before start_col in the old
            // blank pen. E.g. 80 columns, erasing columns 10 to 80 of a row with used 40 sets used
            // to 10 and gives the rest the new pen.
            if (rect.end_col >= columns) {
                // To the end of the row: its blanks take the pen, and no cell is touched.
                row.materialize(rect.start_col);
                row.used = rect.start_col;
                row.blank = with;
                continue;
            }
            row.materialize(rect.end_col);
            for (int c = rect.start_col; c < rect.end_col; ++c) {
                auto& cell = row.cells[static_cast<std::size_t>(c)];
                cell = Cell{};
                cell.pen = with;
            }
        }
    }

    // Moves the rectangle's contents `down` rows up (or left by `right` columns; negative: the
    // other way) and blanks what they leave.
    void scroll(VTermRect rect, int down, int right) {
        const int height = rect.end_row - rect.start_row;
        const int width = rect.end_col - rect.start_col;
        // A shift as large as the rectangle moves nothing into it, so it is simply erased.
        if (std::abs(down) >= height || std::abs(right) >= width) {
            erase(rect, pen);
            return;
        }
        auto& g = grid();
        // Full-width vertical scrolls only rotate order. E.g. down 1 over rows 0 to 24: row 1 is
        // shown at 0, and the old row 0's storage moves to the bottom and is cleared with the
        // current pen.
        if (right == 0 && rect.start_col == 0 && rect.end_col == columns) {
            const auto first = g.order.begin() + rect.start_row;
            const auto last = g.order.begin() + rect.end_row;
            if (down > 0) {
                std::rotate(first, first + down, last);
                for (int r = rect.end_row - down; r < rect.end_row; ++r)
                    g[static_cast<std::size_t>(r)].clear(pen);
            } else {
                // A negative down rotates the last |down| rows to the top, where they are cleared.
                std::rotate(first, last + down, last);
                for (int r = rect.start_row; r < rect.start_row - down; ++r)
                    g[static_cast<std::size_t>(r)].clear(pen);
            }
            return;
        }
        // A part of the width (margins, inserted or deleted characters): cell by cell.
        std::vector<Cell> copy;
        copy.reserve(static_cast<std::size_t>(height * width));
        for (int r = rect.start_row; r < rect.end_row; ++r)
            for (int c = rect.start_col; c < rect.end_col; ++c)
                copy.push_back(g[static_cast<std::size_t>(r)].at(c));
        erase(rect, pen);
        for (int r = rect.start_row; r < rect.end_row; ++r) {
            // E.g. down 2: row r takes row r+2's cells, and the last two rows have no source and
            // stay erased.
            const int from = r + down;
            if (from < rect.start_row || from >= rect.end_row)
                continue;
            auto& row = g[static_cast<std::size_t>(r)];
            row.materialize(rect.end_col);
            for (int c = rect.start_col; c < rect.end_col; ++c) {
                const int fromColumn = c + right;
                if (fromColumn < rect.start_col || fromColumn >= rect.end_col)
                    continue;
                row.cells[static_cast<std::size_t>(c)] = copy[static_cast<std::size_t>(
                    (from - rect.start_row) * width + fromColumn - rect.start_col)];
            }
        }
    }

    void putGlyph(const VTermGlyphInfo& info, VTermPos pos) {
        auto& row = grid()[static_cast<std::size_t>(pos.row)];
        // A wide glyph takes width columns, clipped at the right edge; a width below 1 still takes
        // its own cell.
        const int end = std::min(columns, pos.col + std::max(info.width, 1));
        row.materialize(end);
        auto& cell = row.cells[static_cast<std::size_t>(pos.col)];
        cell = Cell{};
        for (int i = 0; i < kMaxChars && info.chars[i] != 0; ++i)
            cell.chars[i] = info.chars[i];
        cell.pen = pen;
        // The columns after the glyph become continuation cells carrying its pen, which rowText
        // and render skip.
        for (int c = pos.col + 1; c < end; ++c) {
            auto& rest = row.cells[static_cast<std::size_t>(c)];
            rest = Cell{};
            rest.chars[0] = kContinuation;
            rest.pen = pen;
        }
    }

    void setPen(VTermAttr attr, const VTermValue& value) {
        switch (attr) {
        case VTERM_ATTR_BOLD:
            pen.bold = value.boolean;
            break;
        case VTERM_ATTR_UNDERLINE:
            pen.underline = static_cast<std::uint8_t>(value.number);
            break;
        case VTERM_ATTR_ITALIC:
            pen.italic = value.boolean;
            break;
        case VTERM_ATTR_BLINK:
            pen.blink = value.boolean;
            break;
        case VTERM_ATTR_REVERSE:
            pen.reverse = value.boolean;
            break;
        case VTERM_ATTR_STRIKE:
            pen.strike = value.boolean;
            break;
        case VTERM_ATTR_FONT:
            pen.font = static_cast<std::uint8_t>(value.number);
            break;
        case VTERM_ATTR_FOREGROUND:
            pen.fg = value.color;
            break;
        case VTERM_ATTR_BACKGROUND:
            pen.bg = value.color;
            break;
        // Any other attribute is ignored.
        default:
            break;
        }
    }

    void setProperty(VTermProp prop, const VTermValue& value) {
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            cursorVisible = value.boolean;
        } else if (prop == VTERM_PROP_ALTSCREEN && bool(value.boolean) != alternateUp) {
            alternateUp = value.boolean;
            if (alternateUp)
                for (auto& row : alternate.rows)
                    row.clear(defaultPen);
        }
    }

    static const VTermStateCallbacks callbacks;
};

// Each callback returns 1, telling vterm it was handled; cursor moves are ignored because render
// asks vterm for the cursor.
const VTermStateCallbacks TerminalScreen::State::callbacks = {
    .putglyph =
        [](VTermGlyphInfo* info, VTermPos pos, void* user) {
            static_cast<State*>(user)->putGlyph(*info, pos);
            return 1;
        },
    .movecursor = [](VTermPos, VTermPos, int, void*) { return 1; },
    .scrollrect =
        [](VTermRect rect, int down, int right, void* user) {
            static_cast<State*>(user)->scroll(rect, down, right);
            return 1;
        },
    .moverect = nullptr,
    .erase =
        [](VTermRect rect, int, void* user) {
            auto* s = static_cast<State*>(user);
            s->erase(rect, s->pen);
            return 1;
        },
    .initpen =
        [](void* user) {
            auto* s = static_cast<State*>(user);
            s->pen = s->defaultPen;
            return 1;
        },
    .setpenattr =
        [](VTermAttr attr, VTermValue* value, void* user) {
            static_cast<State*>(user)->setPen(attr, *value);
            return 1;
        },
    .settermprop =
        [](VTermProp prop, VTermValue* value, void* user) {
            static_cast<State*>(user)->setProperty(prop, *value);
            return 1;
        },
    .bell = nullptr,
    .resize =
        [](int rows, int columns, VTermPos*, void* user) {
            // Both grids follow the new size, not only the one shown, and new rows are blanked
            // with the default pen.
            auto* s = static_cast<State*>(user);
            s->rows = rows;
            s->columns = columns;
            size(s->primary, rows, columns, s->defaultPen);
            size(s->alternate, rows, columns, s->defaultPen);
            return 1;
        },
    .setlineinfo = nullptr,
};

TerminalScreen::TerminalScreen(int rows, int columns) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    // Sizes are clamped into range, e.g. 0 rows become 1.
    s.rows = std::clamp(rows, 1, kMaxRows);
    s.columns = std::clamp(columns, 1, kMaxColumns);
    s.vt = vterm_new(s.rows, s.columns);
    // Input bytes are decoded as UTF-8.
    vterm_set_utf8(s.vt, 1);
    s.vstate = vterm_obtain_state(s.vt);
    vterm_state_set_callbacks(s.vstate, &State::callbacks, &s);
    // reset comes after the callbacks are installed so vterm's reset reaches this State.
    reset();
}

TerminalScreen::~TerminalScreen() {
    // vstate belongs to vt and goes with it.
    vterm_free(state_->vt);
}

void TerminalScreen::reset() {
    auto& s = *state_;
    VTermColor fg, bg;
    vterm_state_get_default_colors(s.vstate, &fg, &bg);
    s.defaultPen = Pen{};
    s.defaultPen.fg = fg;
    s.defaultPen.bg = bg;
    s.pen = s.defaultPen;
    s.alternateUp = false;
    s.cursorVisible = true;
    s.primary.clear();
    s.alternate.clear();
    // The grids are sized before vterm_state_reset, whose callbacks act on the current grid.
    State::size(s.primary, s.rows, s.columns, s.defaultPen);
    State::size(s.alternate, s.rows, s.columns, s.defaultPen);
    vterm_state_reset(s.vstate, 1);
}

void TerminalScreen::feed(std::string_view bytes) {
    if (!bytes.empty())
        vterm_input_write(state_->vt, bytes.data(), bytes.size());
}

void TerminalScreen::resize(int rows, int columns) {
    // The grids change only when vterm answers through the resize callback, which also records the
    // new size.
    vterm_set_size(state_->vt, std::clamp(rows, 1, kMaxRows), std::clamp(columns, 1, kMaxColumns));
}

int TerminalScreen::rows() const {
    return state_->rows;
}

int TerminalScreen::columns() const {
    return state_->columns;
}

bool TerminalScreen::isAlternateScreen() const {
    return state_->alternateUp;
}

std::string TerminalScreen::rowText(int row) const {
    std::string text;
    // A row out of range gives empty text.
    if (row < 0 || row >= state_->rows)
        return text;
    const auto& r = state_->grid()[static_cast<std::size_t>(row)];
    for (int c = 0; c < state_->columns; ++c) {
        const auto cell = r.at(c);
        if (cell.chars[0] != kContinuation)
            appendCellText(text, cell);
    }
    // Trailing spaces are cut, e.g. "ab   " becomes "ab"; an all-blank row becomes empty, since
    // find_last_not_of gives npos and npos + 1 is 0.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string TerminalScreen::render() const {
    const auto& s = *state_;
    std::string out;
    // The alternate screen is entered first so the drawing lands on it.
    if (s.alternateUp)
        out += "\x1B[?1049h";
    // The clear blanks with the default colours; the scrolling region is the whole screen again.
    out += "\x1B[0m\x1B[r\x1B[H\x1B[2J";
    Pen current = s.defaultPen;
    for (int r = 0; r < s.rows; ++r) {
        const auto& row = s.grid()[static_cast<std::size_t>(r)];
        // Past used a row with the default blank draws nothing, so the scan starts at used - 1; a
        // coloured blank must be drawn, so the scan starts at the last column.
        int last = row.blank == s.defaultPen ? row.used - 1 : s.columns - 1;
        while (last >= 0) {
            const auto cell = row.at(last);
            if (cell.chars[0] != 0 || !(cell.pen == s.defaultPen))
                break;
            --last;
        }
        // A row with nothing to draw is skipped; the clear above already blanked it.
        if (last < 0)
            continue;
        // Each row starts at column 0 and its cells follow one after another; a wide glyph
        // advances two columns, which is why its continuation cell is skipped.
        appendPosition(out, r, 0);
        for (int c = 0; c <= last; ++c) {
            const auto cell = row.at(c);
            if (cell.chars[0] == kContinuation)
                continue;
            // A pen is written only where it changes from the one last written.
            if (!(cell.pen == current)) {
                appendPen(out, cell.pen);
                current = cell.pen;
            }
            appendCellText(out, cell);
        }
    }
    // The terminal is left with the emulator's current pen so later output continues in it.
    if (!(s.pen == current))
        appendPen(out, s.pen);
    VTermPos cursor;
    vterm_state_get_cursorpos(s.vstate, &cursor);
    appendPosition(out, cursor.row, cursor.col);
    // A hidden cursor is hidden again after the redraw.
    if (!s.cursorVisible)
        out += "\x1B[?25l";
    return out;
}

} // namespace zelto
