// ClrMamePro text DATs: blocks of KEY ( ... ) holding key-value pairs, values
// bare words or quoted strings, nested blocks for each rom.
#include <charconv>

#include "common/catalog/catalog_parsers.h"

namespace catalog::detail {
namespace {

// One lexical unit. For a Word, `text` is a view into the lexed text with quotes removed, so it
// lives only as long as that text; `line` is the line the token starts on, counted from 1.
struct Token {
    enum Kind { Word, Open, Close, End } kind = End;
    std::string_view text;
    std::size_t line = 0;
};

// Hands out tokens one at a time. `at_` is the read offset and `line_` counts each newline passed,
// whether in whitespace, a comment or a bare word's end.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}
    // False with `message` set on an unterminated string.
    bool next(Token& token, const char*& message)
    {
        // Whitespace and comments are skipped in turns until neither is left, so blank lines
        // between consecutive comments are passed as well.
        for (;;) {
            while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
                if (text_[at_] == '\n') ++line_;
                ++at_;
            }
            // "//" comments run to the end of the line.
            if (at_ + 1 < text_.size() && text_[at_] == '/' && text_[at_ + 1] == '/') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            break;
        }
        // Set after skipping, so an End token carries the last line of the text and an
        // unterminated quote reports the line it opened on.
        token.line = line_;
        if (at_ >= text_.size()) {
            token.kind = Token::End;
            return true;
        }
        const char c = text_[at_];
        if (c == '(' || c == ')') {
            token.kind = c == '(' ? Token::Open : Token::Close;
            ++at_;
            return true;
        }
        token.kind = Token::Word;
        if (c == '"') {
            // A quoted value has no escapes and ends at the next quote on its line, so it can hold
            // spaces and parentheses but never a quote: `"Foo (USA)"` gives the word Foo (USA).
            const std::size_t close = text_.find_first_of("\"\n", at_ + 1);
            if (close == std::string_view::npos || text_[close] != '"') {
                message = "a quoted text does not end on its line";
                return false;
            }
            token.text = text_.substr(at_ + 1, close - at_ - 1);
            at_ = close + 1;
            return true;
        }
        // A bare word stops at whitespace or a parenthesis, so `name(x` lexes as the word name,
        // then Open, then x.
        const std::size_t end = text_.find_first_of(" \t\r\n()", at_);
        token.text = text_.substr(at_, (end == std::string_view::npos ? text_.size() : end) - at_);
        at_ += token.text.size();
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

} // namespace

// Builds into a local Catalog and assigns `out` only at the end, so a failed parse leaves `out` as
// it was.
bool parseClrMameProDat(std::string_view text, const std::string& path, Catalog& out, CatalogError& error)
{
    Catalog result;
    result.kind = CatalogKind::ClrMamePro;
    result.path = path;
    Lexer lexer(text);
    Token token;
    const char* message = nullptr;
    auto fail = [&](std::size_t line, const char* why) {
        error = {path, line, why};
        return false;
    };
    // The lexer fails only on an unterminated quote, and token.line already holds that quote's
    // line.
    auto next = [&]() {
        if (lexer.next(token, message)) return true;
        error = {path, token.line, message};
        return false;
    };
    // Skips the rest of a block whose "(" has been read.
    auto skipBlock = [&]() {
        // Depth starts at 1 for the "(" already read: `a ( b ) c )` rises to 2, falls back to 1,
        // and ends at 0 on the last ")".
        for (int depth = 1; depth > 0;) {
            if (!next()) return false;
            if (token.kind == Token::End) return fail(token.line, "a block is not closed with )");
            if (token.kind == Token::Open) ++depth;
            if (token.kind == Token::Close) --depth;
        }
        return true;
    };
    // Reads KEY VALUE pairs of a block until its ")"; `onPair` sees plain
    // values, `onBlock` nested blocks (and must read them to their end).
    auto readBlock = [&](auto&& onPair, auto&& onBlock) -> bool {
        for (;;) {
            if (!next()) return false;
            if (token.kind == Token::Close) return true;
            if (token.kind != Token::Word) return fail(token.line, token.kind == Token::End ? "a block is not closed with )" : "expected a key");
            const std::string_view key = token.text;
            const std::size_t keyLine = token.line;
            if (!next()) return false;
            if (token.kind == Token::Open) {
                if (!onBlock(key, keyLine)) return false;
            } else if (token.kind == Token::Word) {
                if (!onPair(key, token.text, keyLine)) return false;
            } else {
                return fail(keyLine, "a key without a value");
            }
        }
    };

    // A text with nothing but whitespace and comments has no block and is rejected below.
    bool anyBlock = false;
    for (;;) {
        if (!next()) return false;
        if (token.kind == Token::End) break;
        if (token.kind != Token::Word) return fail(token.line, "expected a block name such as game");
        const std::string_view block = token.text;
        const std::size_t blockLine = token.line;
        if (!next()) return false;
        if (token.kind != Token::Open) return fail(blockLine, "a block name must be followed by (");
        anyBlock = true;
        // The header block contributes only its name; nested blocks inside it are skipped.
        if (block == "clrmamepro") {
            const bool ok = readBlock(
                [&](std::string_view key, std::string_view value, std::size_t) {
                    if (key == "name") result.name = std::string(value);
                    return true;
                },
                [&](std::string_view, std::size_t) { return skipBlock(); });
            if (!ok) return false;
            continue;
        }
        // Blocks such as resource or unknown names are read past whole, but their parentheses must
        // still balance.
        if (block != "game" && block != "machine") {
            if (!skipBlock()) return false;
            continue;
        }
        // `roms` and `statuses` stay parallel: index i of one belongs with index i of the other.
        std::string gameName;
        std::vector<CatalogEntry> roms;
        std::vector<std::string> statuses;
        const bool ok = readBlock(
            [&](std::string_view key, std::string_view value, std::size_t) {
                if (key == "name") gameName = std::string(value);
                return true;
            },
            [&](std::string_view key, std::size_t line) {
                // Only rom blocks become entries; any other nested block in a game is skipped.
                if (key != "rom") return skipBlock();
                CatalogEntry entry;
                std::string status;
                const bool romOk = readBlock(
                    [&](std::string_view k, std::string_view v, std::size_t l) {
                        if (k == "name") {
                            entry.romName = std::string(v);
                        } else if (k == "size") {
                            // The whole value must be digits that fit the field: "12k" and a
                            // number too large both fail.
                            const auto r = std::from_chars(v.data(), v.data() + v.size(), entry.size);
                            if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return fail(l, "size must be a number");
                        } else if (k == "crc") {
                            std::uint32_t crc;
                            if (!parseCrc(v, crc)) return fail(l, "crc must be 8 hex digits");
                            entry.crc32 = crc;
                        } else if (k == "md5") {
                            Md5 md5;
                            if (!fromHex(v, md5.data(), md5.size())) return fail(l, "md5 must be 32 hex digits");
                            entry.md5 = md5;
                        } else if (k == "sha1") {
                            Sha1 sha1;
                            if (!fromHex(v, sha1.data(), sha1.size())) return fail(l, "sha1 must be 40 hex digits");
                            entry.sha1 = sha1;
                        } else if (k == "flags" || k == "status") {
                            // Every flags and status value is joined with a trailing space, so
                            // `status baddump` then `flags nodump` give "baddump nodump ".
                            status += std::string(v) + " ";
                        }
                        return true;
                    },
                    [&](std::string_view, std::size_t) { return skipBlock(); });
                (void)line;
                if (!romOk) return false;
                // A nodump anywhere in that joined text drops the rom without an error.
                if (status.find("nodump") != std::string::npos) return true; // nothing to match
                roms.push_back(std::move(entry));
                statuses.push_back(std::move(status));
                return true;
            });
        if (!ok) return false;
        // A game left with no roms is not added to `games`, so every game listed has at least one
        // entry.
        if (roms.empty()) continue;
        result.games.push_back(gameName);
        for (std::size_t i = 0; i < roms.size(); ++i) {
            roms[i].game = gameName;
            // The game and rom names are joined by one space, and this rom's own status words are
            // passed with them.
            roms[i].status = datStatus(gameName + " " + roms[i].romName, statuses[i]);
            // Each entry records the index of the game just pushed, keeping `gameOf` parallel to
            // `entries`.
            result.gameOf.push_back(result.games.size() - 1);
            result.entries.push_back(std::move(roms[i]));
        }
    }
    if (!anyBlock) return fail(1, "not a ClrMamePro DAT (no blocks)");
    // A DAT whose header gives no name, or that has no header, is named after its file.
    if (result.name.empty()) result.name = fileNameOf(path);
    out = std::move(result);
    return true;
}

} // namespace catalog::detail
