// The account the screen capture keeps for each of its readers (the relay stream, every H.264
// source) of what may have changed between two pictures of that reader. The display reports,
// right after a grab (or when asked), a box around what was drawn since its report before, or
// that it cannot tell. A reader's two pictures differ at most inside the union of the reports
// from its first grab up to the one right after its second, whoever else grabbed meanwhile.
// Plain data, no locking: the capture's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace platform {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;  // w or h 0: nothing
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Box&) const = default;
};

class ChangeLedger {
 public:
  // Reader 0 always exists; the others are 1 to kMaxReader.
  static constexpr uint32_t kMaxReader = 255;

  ChangeLedger() { readers_[0]; }

  // A new reader, 0 when all are taken.
  uint32_t openReader();
  void closeReader(uint32_t reader);
  bool isOpen(uint32_t reader) const { return readers_.count(reader) > 0; }

  // What the display reported; nullopt when it could not tell.
  void report(std::optional<Box> drawn);
  // Nothing the display said before holds any longer (its connection was replaced).
  void forget();

  // Whether the reader's next picture may differ from its last, as far as the reports go.
  bool mayHaveChanged(uint32_t reader) const;

  // The reader has taken a picture of w × h (scaled: not the display's own pixels) and the
  // report right after it has been made. Returns the picture's borrow number (reader in the
  // top 8 bits, then 1, 2, 3, ... of its own) and in `changed` the box outside which it equals
  // the reader's picture numbered one less, nullopt when that is not known.
  uint32_t took(uint32_t reader, int w, int h, bool scaled, std::optional<Box>& changed);
  // A grab of the reader's failed: what was drawn until its next picture is not accounted.
  void missed(uint32_t reader);

 private:
  struct Reader {
    uint32_t sequence = 0;        // of its last borrow
    int w = 0, h = 0;             // its last picture
    std::optional<Box> drawn;     // since its last picture; nullopt: unknown or no picture
  };

  std::map<uint32_t, Reader> readers_;
  std::optional<Box> last_;  // the latest report
};

}  // namespace platform
