// Synthetic pointer and keyboard input through the X server's XTEST extension.
// Bodies run one at a time on one thread ("desktop-input"), which keeps its X
// connection from one body to the next: opened on first use, opened again when
// its server went away or DISPLAY names another. Each body releases the keys
// it still holds and restores the keys it remapped when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::x_input {

enum class Button { Left, Middle, Right };

// A named key (its X keysym) or the character a key types.
struct Key {
    unsigned long keysym = 0;
    bool operator==(const Key&) const = default;
};

// Trimmed, ASCII lower-cased: "" left, "left", "middle", "right"; else "unknown mouse button: {}".
Button parse_button(std::string_view text);
// Pieces between "+", trimmed, ASCII lower-cased and mapped; "unknown key: {}" or "empty key combo: {}".
std::vector<Key> parse_combo(std::string_view text);

// One body's use of the input thread's connection; on that thread only.
// The operations queue their events; sync() has the server take them.
class Connection {
public:
    // Fails with "cannot open display {}" or "the X server has no XTEST extension".
    Connection();
    // Releases the keys still held and restores remapped keys; the connection stays open.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits until the server has taken the events; "the X connection was lost" when it went away.
    void sync();

    void move(std::int32_t x, std::int32_t y);
    void click(Button button);
    // One wheel click per line; a positive amount scrolls down or to the right.
    void scroll(std::int32_t amount, bool horizontal);
    void press(const Key& key);
    void release(const Key& key);
    void click(const Key& key);
    // Pieces of at most 20 characters.
    void type(std::string_view text);

private:
    struct Impl;
    Impl* impl_;
};

// The input bodies: each takes the connection ("failed to initialize input
// simulation: {}"), takes its steps, stops at the first failure with that
// step's text, and leaves no key held on every path.
void move_mouse(std::int32_t x, std::int32_t y);
void click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click);
void scroll(std::int32_t amount, bool horizontal);
void key_combo(std::string_view combo);
void type_text(std::string_view text);

// Runs `body` on the input thread and waits for it; its exception is rethrown here.
void run_on_input_thread(const std::function<void()>& body);
// Queues `job` on the input thread without waiting; it must not throw.
void post_to_input_thread(std::function<void()> job);
// Closes the input thread's connection; the next body opens one again.
void disconnect();

}  // namespace velmora::x_input
