/*
 * Runs HTTP requests on one background thread using curl's multi interface. send wraps the request
 * and completion in a Transfer and queues it under a mutex, then wakes the multi handle. The
 * worker loop moves queued transfers into its running map, drives curl, and passes each finished
 * one to its completion as a status and body, or as a failure classed as a TLS refusal or
 * unreachable. Completions run on the worker thread. Destroying the transport stops the loop, and
 * every transfer still running or queued at that point completes as abandoned.
 */
#include "account/CurlHttpTransport.hpp"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace brivel {

namespace {

void initializeCurlOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs exactly once, before the first multi handle
    // is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The results that mean the TLS handshake was refused: by our checks of the server's certificate
// and name, or over the protocol (no common version, a fatal alert).
bool isTlsRefusal(CURLcode result) {
    switch (result) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

HttpFailure failureOf(CURLcode result, const char* error) {
    // Prefers the specific text curl wrote into the error buffer over the generic message for the
    // code.
    std::string reason = error && *error ? error : curl_easy_strerror(result);
    return {isTlsRefusal(result) ? HttpFailure::Kind::tlsRefused : HttpFailure::Kind::unreachable, std::move(reason)};
}

// Example: 2.5 s gives 2500 ms. Non-positive values give 0, which curl's total-timeout option
// takes as no limit.
long milliseconds(double seconds) { return seconds <= 0 ? 0 : long(seconds * 1000); }

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning fewer bytes than were given would make curl abort the transfer with a write error.
    return size * count;
}

struct Transfer {
    HttpRequest request;
    HttpTransport::Completion completion;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string received;
    char error[CURL_ERROR_SIZE] = {};  // curl's own words on a failure

    // The easy handle must already be out of the multi handle when this runs; every path either
    // removes it first or never added it.
    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

}  // namespace

struct CurlHttpTransport::Worker {
    Options options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    // Atomic because stop() writes it from the owner's thread while run() reads it on the worker
    // thread.
    std::atomic<bool> stopping{false};
    std::map<CURL*, std::unique_ptr<Transfer>> running;  // worker thread only
    std::thread thread;

    explicit Worker(Options opts) : options(std::move(opts)) {
        initializeCurlOnce();
        multi = curl_multi_init();
    }

    ~Worker() { curl_multi_cleanup(multi); }

    // The thread keeps the worker alive until its loop has ended.
    static void start(const std::shared_ptr<Worker>& worker) {
        // The lambda holds its own shared_ptr, so the Worker outlives the transport until run()
        // returns.
        worker->thread = std::thread([worker] { worker->run(); });
    }

    void stop() {
        stopping = true;
        // Breaks curl_multi_poll out of its wait of up to one second, so the loop sees stopping at
        // once.
        curl_multi_wakeup(multi);
        // A completion may drop the last owner of the transport on the worker's own thread;
        // that thread cannot wait for itself, so it finishes its loop on its own.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(transfer));
        }
        // Without the wakeup, a new transfer could wait up to a second in poll before it starts.
        curl_multi_wakeup(multi);
    }

    void run() {
        while (!stopping) {
            startIncoming();
            int active = 0;
            curl_multi_perform(multi, &active);
            finishCompleted();
            // Sleeps until socket activity, a wakeup, or 1000 ms, then repeats the cycle.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        abandonAll();
    }

    void startIncoming() {
        std::deque<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard lock(mutex);
            // Swapping keeps the lock short. Completions run without the mutex held, so a
            // completion that calls send does not deadlock.
            batch.swap(incoming);
        }
        for (auto& transfer : batch) {
            if (!configure(*transfer) || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                fail(std::move(transfer), {HttpFailure::Kind::unreachable, "the request could not be set up"});
                continue;
            }
            CURL* easy = transfer->easy;
            // The handle is read before the move, because the transfer is empty afterwards.
            running.emplace(easy, std::move(transfer));
        }
    }

    bool configure(Transfer& transfer) {
        const HttpRequest& request = transfer.request;
        transfer.easy = curl_easy_init();
        CURL* easy = transfer.easy;
        if (!easy) return false;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Stops curl from using signals, for example for DNS timeouts, which multithreaded
        // programs require.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        // Verifies the certificate chain and that the certificate's name matches the host.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // The bearer token must never cross TLS 1.0 or 1.1, whatever the system's OpenSSL allows.
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(request.timeout));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.idleTimeout));
        // A transfer that moves no byte for the idle time is dead even if the total time remains.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Example: an idle time of 30 s gives 30000 ms and a low-speed window of 30 s. Anything
        // under one second is raised to 1 s.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, milliseconds(options.idleTimeout) / 1000));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
        // Transfer lives on the heap behind a unique_ptr, so this address stays valid while curl
        // writes to it.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.received);

        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
            // curl does not copy POSTFIELDS. The body lives in transfer.request, which lasts until
            // the transfer is freed.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        } else if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
            // Without an explicit empty body, curl would fetch the POST body through its read
            // callback.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        }

        for (const auto& [name, value] : request.headers)
            transfer.headers = curl_slist_append(transfer.headers, (name + ": " + value).c_str());
        // curl would label a bodyless POST as a form and wait for "100 Continue" on large bodies;
        // the server sees neither.
        if (!request.body) transfer.headers = curl_slist_append(transfer.headers, "Content-Type:");
        transfer.headers = curl_slist_append(transfer.headers, "Expect:");
        // curl does not copy the list; the Transfer frees it in its destructor.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
        return true;
    }

    void finishCompleted() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto found = running.find(easy);
            // Handles not in the running map are skipped.
            if (found == running.end()) continue;
            auto transfer = std::move(found->second);
            running.erase(found);
            // The handle leaves the multi before the Transfer's destructor cleans it up.
            curl_multi_remove_handle(multi, easy);
            if (result != CURLE_OK) {
                auto failure = failureOf(result, transfer->error);
                fail(std::move(transfer), std::move(failure));
                continue;
            }
            long status = 0;
            // The status is read before reset(), which frees the easy handle.
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            auto completion = std::move(transfer->completion);
            HttpResponse response{status, std::move(transfer->received)};
            transfer.reset();
            // The transfer is already freed, so the completion may drop the transport without
            // touching any of its state.
            completion(HttpResult(std::move(response)));
        }
    }

    void fail(std::unique_ptr<Transfer> transfer, HttpFailure failure) {
        auto completion = std::move(transfer->completion);
        transfer.reset();
        completion(std::move(failure));
    }

    void abandonAll() {
        for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
        // The map is moved out and cleared, so completions run against an empty running map.
        auto leftovers = std::move(running);
        running.clear();
        const HttpFailure abandoned{HttpFailure::Kind::abandoned, "the transport shut down"};
        for (auto& [easy, transfer] : leftovers) fail(std::move(transfer), abandoned);
        std::deque<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(incoming);
        }
        for (auto& transfer : batch) fail(std::move(transfer), abandoned);
    }
};

CurlHttpTransport::CurlHttpTransport() : CurlHttpTransport(Options{}) {}

CurlHttpTransport::CurlHttpTransport(Options options) : worker_(std::make_shared<Worker>(std::move(options))) {
    // Starts only after construction, because the thread needs a shared_ptr to the Worker.
    Worker::start(worker_);
}

// Joins the worker thread, or detaches it when the last owner is dropped inside a completion.
CurlHttpTransport::~CurlHttpTransport() { worker_->stop(); }

void CurlHttpTransport::send(HttpRequest request, Completion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    worker_->enqueue(std::move(transfer));
}

}  // namespace brivel
