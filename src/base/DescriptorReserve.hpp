#pragma once

namespace brivel {

// A few descriptors held back from the rest of the process, as servers keep one for accept(): a
// step that must not meet an exhausted descriptor table (a library that aborts when it cannot
// get one) is given the reserve for its run and returns it afterwards. The reserve is not
// retaken while the process has no descriptor to spare: until it is, release() says no, and the
// step does not run. One thread at a time.
class DescriptorReserve {
public:
    explicit DescriptorReserve(int count);
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Frees the reserve for the step about to run; false when there is none to free (taken again
    // first if the process has descriptors now).
    bool release();
    // After the step: holds the reserve again, as much of it as the process can give.
    void retake();
    // Descriptors held now.
    int held() const { return held_; }

private:
    static constexpr int kMaxCount = 4;
    int count_;
    int fds_[kMaxCount];
    int held_ = 0;
};

}  // namespace brivel
