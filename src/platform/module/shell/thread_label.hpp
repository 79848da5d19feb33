// Names the current thread for the life of a blocking job (so a pool thread
// shows which job it runs), then gives it its old name back.
#pragma once

#include <pthread.h>

namespace velmora {

class ThreadLabel {
public:
    explicit ThreadLabel(const char* label) {
        if (pthread_getname_np(pthread_self(), old_, sizeof old_) != 0) old_[0] = '\0';
        pthread_setname_np(pthread_self(), label);
    }
    ~ThreadLabel() {
        if (old_[0]) pthread_setname_np(pthread_self(), old_);
    }
    ThreadLabel(const ThreadLabel&) = delete;
    ThreadLabel& operator=(const ThreadLabel&) = delete;

private:
    char old_[16];
};

}  // namespace velmora
