#pragma once

#include <condition_variable>
#include <mutex>

namespace geminor {

// The span in which a cleanup run changes one file on disk (a removal, or the
// in-place replacement by a link or clone of its primary). A quit that must
// not wait for the whole run still lets the file in hand finish, so it never
// leaves a file half replaced: it closes the gate, which no further file
// passes, and waits for the one inside. Thread-safe.
class CleanupFileGate {
public:
    // The gate of the application's cleanup runs.
    static CleanupFileGate& shared();

    // Engine thread, before a file's action: false once closed, and the file
    // is then left as it is.
    [[nodiscard]] bool enter();
    void leave();

    // Closes the gate for good and waits until no file is inside, at most
    // `seconds`; true when none is.
    bool closeAndWait(double seconds);

    // Holds the gate for one file's action.
    class Pass {
    public:
        explicit Pass(CleanupFileGate& gate) : gate_(gate), entered_(gate.enter()) {}
        ~Pass()
        {
            if (entered_)
                gate_.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        CleanupFileGate& gate_;
        bool entered_;
    };

private:
    std::mutex lock_;
    std::condition_variable left_;
    int inside_ = 0;
    bool closed_ = false;
};

}  // namespace geminor
