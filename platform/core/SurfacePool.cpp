// The surface pool: reuse of this process's pixel surfaces once nobody anywhere uses them.
#include "SurfacePool.h"

#include <algorithm>

#include "PixelBufferObject.h"

namespace cv::detail {

SurfacePool& SurfacePool::instance() {
    static SurfacePool* pool = new SurfacePool();  // buffers may die during exit
    return *pool;
}

PixelBuffer SurfacePool::take(const SurfaceGeometry& geometry) {
    std::shared_ptr<SurfaceMemory> surface;
    bool pooled = false;
    {
        std::lock_guard lock(mutex_);
        // The pool is ordered by when each surface became free, latest last: the latest is
        // the one most likely still in cache, so the pixels written into it find it warm.
        auto& pool = pools_[geometry];
        for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
            if (!(*it)->sharing.inUse && freeElsewhereLocked((*it)->sharing)) {
                surface = *it;
                break;
            }
        }
        if (surface) surface->sharing.inUse = true;
        pooled = surface == nullptr && pool.size() < kPerGeometry;
    }
    if (!surface) {
        // Made outside the lock: creating and faulting in a surface takes a while.
        surface = SurfaceMemory::create(geometry);
        if (!surface) return nullptr;
        std::lock_guard lock(mutex_);
        surface->sharing.inUse = true;
        auto& pool = pools_[geometry];
        if (pooled && pool.size() < kPerGeometry) {
            surface->sharing.pooled = true;
            pool.push_back(surface);
        }
    }
    std::weak_ptr<SurfaceMemory> weak = surface;
    return std::make_shared<PixelBufferObject>(surface, [this, weak] {
        if (auto s = weak.lock()) giveBack(s);
    });
}

void SurfacePool::giveBack(const std::shared_ptr<SurfaceMemory>& surface) {
    std::lock_guard lock(mutex_);
    surface->sharing.inUse = false;
    if (freeElsewhereLocked(surface->sharing)) becameFreeLocked(surface);
}

void SurfacePool::becameFreeLocked(const std::shared_ptr<SurfaceMemory>& surface) {
    if (!surface->sharing.pooled) return;
    auto& pool = pools_[surface->geometry()];
    auto it = std::find(pool.begin(), pool.end(), surface);
    if (it != pool.end()) std::rotate(it, it + 1, pool.end());
}

void SurfacePool::noteSent(const SurfaceMemory& surface, std::uint64_t connection,
                           bool withDescriptor, std::function<void()> onGone) {
    std::function<void()> replaced;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    SurfaceMemory::Sharing& s = surface.sharing;
    if (withDescriptor || s.connection != connection) {
        s.connection = connection;
        s.sends = 0;
        s.freeAt = 0;
    }
    if (withDescriptor) {
        replaced = std::move(s.onGone);
        s.onGone = std::move(onGone);
    }
    ++s.sends;
}

void SurfacePool::markFree(std::uint64_t connection, std::uint64_t id, std::uint64_t sends) {
    std::lock_guard lock(mutex_);
    for (auto& [geometry, pool] : pools_) {
        for (const auto& surface : pool) {
            SurfaceMemory::Sharing& s = surface->sharing;
            if (surface->id() != id || s.connection != connection) continue;
            if (sends <= s.sends && sends > s.freeAt) {
                s.freeAt = sends;
                // A late word (a reader that held the frame long) makes it the latest free one,
                // so that it is taken next and not left behind surfaces that are free sooner.
                if (!s.inUse && freeElsewhereLocked(s)) becameFreeLocked(std::shared_ptr(surface));
            }
            return;
        }
    }
}

bool SurfacePool::mayBeForgotten(const SurfaceMemory& surface) {
    std::lock_guard lock(mutex_);
    return !surface.sharing.pooled || freeElsewhereLocked(surface.sharing);
}

void SurfacePool::connectionLost(std::uint64_t connection) {
    std::vector<std::shared_ptr<SurfaceMemory>> retired;  // may go only once the lock is released
    std::lock_guard lock(mutex_);
    for (auto& [geometry, pool] : pools_) {
        for (auto it = pool.begin(); it != pool.end();) {
            SurfaceMemory::Sharing& s = (*it)->sharing;
            if (s.connection != connection) {
                ++it;
            } else if (s.sends == s.freeAt) {
                s.connection = s.sends = s.freeAt = 0;
                s.onGone = nullptr;
                ++it;
            } else {
                // Processes of that daemon may still read it: never written again.
                s.retired = true;
                s.pooled = false;
                retired.push_back(std::move(*it));
                it = pool.erase(it);
            }
        }
    }
}

std::size_t SurfacePool::pooled(const SurfaceGeometry& geometry) {
    std::lock_guard lock(mutex_);
    auto it = pools_.find(geometry);
    return it == pools_.end() ? 0 : it->second.size();
}

}  // namespace cv::detail

namespace cv::detail {

std::size_t SurfacePool::usedElsewhere(const SurfaceGeometry& geometry) {
    std::lock_guard lock(mutex_);
    auto it = pools_.find(geometry);
    if (it == pools_.end()) return 0;
    return std::size_t(std::count_if(it->second.begin(), it->second.end(), [](const auto& s) {
        return !s->sharing.inUse && !freeElsewhereLocked(s->sharing);
    }));
}

}  // namespace cv::detail
