#include "publishstep.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orv {

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct Upload {
    std::string_view bytes;
    std::size_t at = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, upload->bytes.size() - upload->at);
    std::memcpy(buffer, upload->bytes.data() + upload->at, n);
    upload->at += n;
    return n;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

int abortOnStop(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

// A handle with what every request shares: no signals (it runs on a worker thread), the
// timeouts, the abort on stop, the reply body dropped, and ~/.netrc for the login.
Curl newHandle(const PublishSettings& settings, std::stop_token* stop) {
    Curl curl(curl_easy_init());
    if (!curl)
        return curl;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(settings.connectSeconds));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(settings.silentSeconds));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(settings.silentSeconds));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortOnStop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
    return curl;
}

void setUpload(CURL* c, Upload& upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload.bytes.size()));
}

// Runs the request and says what went wrong in words that stay the same for the same cause
// (curl's fixed texts and the HTTP status, never timings), or nothing when it worked.
std::string perform(CURL* c, const std::string& step, bool http) {
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK)
        return step + ": " + curl_easy_strerror(code);
    if (http) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return step + ": the server answered HTTP " + std::to_string(status);
    }
    return {};
}

// The user stays in the URL: curl looks a login up in ~/.netrc only when no CURLOPT_USERNAME
// is set.
std::string origin(const Destination& d, const char* scheme, bool withUser = true) {
    return std::string(scheme) + "://" + (d.user.empty() || !withUser ? "" : d.user + "@") +
           d.host + (d.port.empty() ? "" : ":" + d.port);
}

std::string publishByFtp(const Destination& d, const PublishSettings& settings,
                         std::string_view bytes, std::stop_token stop) {
    Curl curl = newHandle(settings, &stop);
    if (!curl)
        return "cannot start a transfer";
    const char* scheme = d.scheme == Destination::Scheme::Ftps ? "ftps" : "ftp";
    // The login folder's path as curl reads it; after the upload curl stands in the folder.
    const std::string temporary = origin(d, scheme) + d.folder() + d.temporaryName();
    Upload upload{bytes};
    setUpload(curl.get(), upload);
    curl_easy_setopt(curl.get(), CURLOPT_URL, temporary.c_str());
    List rename;
    append(rename, "RNFR " + d.temporaryName());
    append(rename, "RNTO " + d.name());
    curl_easy_setopt(curl.get(), CURLOPT_POSTQUOTE, rename.get());
    return perform(curl.get(), "upload and rename", false);
}

std::string publishByWebDav(const Destination& d, const PublishSettings& settings,
                            std::string_view bytes, std::stop_token stop) {
    const char* scheme = d.url.starts_with("https:") ? "https" : "http";
    const std::string base = origin(d, scheme) + d.folder();
    {
        Curl curl = newHandle(settings, &stop);
        if (!curl)
            return "cannot start a transfer";
        Upload upload{bytes};
        setUpload(curl.get(), upload);
        curl_easy_setopt(curl.get(), CURLOPT_URL, (base + d.temporaryName()).c_str());
        if (std::string why = perform(curl.get(), "PUT", true); !why.empty())
            return why;
    }
    Curl curl = newHandle(settings, &stop);
    if (!curl)
        return "cannot start a transfer";
    curl_easy_setopt(curl.get(), CURLOPT_URL, (base + d.temporaryName()).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "MOVE");
    // The host spelled as in the request, without the user: nginx refuses a Destination
    // naming it otherwise.
    List headers;
    append(headers, "Destination: " + origin(d, scheme, false) + d.folder() + d.name());
    append(headers, "Overwrite: T");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    return perform(curl.get(), "MOVE", true);
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The key as a URL path: every byte but the unreserved ones and '/' percent-encoded, as
// SigV4's canonical request spells it.
std::string encodedKey(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string contentType(std::string_view name) {
    std::string extension(
        name.substr(name.rfind('.') == std::string_view::npos ? name.size() : name.rfind('.') + 1));
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    if (extension == "png" || extension == "gif" || extension == "bmp" || extension == "tiff")
        return "image/" + extension;
    return "application/octet-stream";
}

struct AwsKeys {
    std::string id, secret, token;
};

// The AWS tools' credentials: the environment first, then the profile (AWS_PROFILE or
// "default") of ~/.aws/credentials.
AwsKeys awsKeys() {
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    AwsKeys keys{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
    if (!keys.id.empty() || env("HOME").empty())
        return keys;
    const std::string profile = env("AWS_PROFILE").empty() ? "default" : env("AWS_PROFILE");
    std::ifstream file(env("AWS_SHARED_CREDENTIALS_FILE").empty()
                           ? env("HOME") + "/.aws/credentials"
                           : env("AWS_SHARED_CREDENTIALS_FILE"));
    const auto trim = [](std::string s) {
        const std::size_t from = s.find_first_not_of(" \t\r");
        const std::size_t to = s.find_last_not_of(" \t\r");
        return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
    };
    bool inProfile = false;
    for (std::string line; std::getline(file, line);) {
        line = trim(line);
        if (line.starts_with('[')) {
            inProfile = line == "[" + profile + "]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inProfile || eq == std::string::npos)
            continue;
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (name == "aws_access_key_id")
            keys.id = value;
        else if (name == "aws_secret_access_key")
            keys.secret = value;
        else if (name == "aws_session_token")
            keys.token = value;
    }
    return keys;
}

std::string publishByS3(const Destination& d, const PublishSettings& settings,
                        std::string_view bytes, std::stop_token stop) {
    const AwsKeys keys = awsKeys();
    if (keys.id.empty() || keys.secret.empty())
        return "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or write "
               "~/.aws/credentials";
    Curl curl = newHandle(settings, &stop);
    if (!curl)
        return "cannot start a transfer";
    std::string endpoint = settings.s3Endpoint.empty()
                               ? "https://s3." + settings.s3Region + ".amazonaws.com"
                               : settings.s3Endpoint;
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    // Path-style: the bucket in the path, so that any endpoint serves it without DNS names.
    const std::string url = endpoint + "/" + d.host + "/" + encodedKey(d.path);
    Upload upload{bytes};
    setUpload(curl.get(), upload);
    curl_easy_setopt(curl.get(), CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    const std::string provider = "aws:amz:" + settings.s3Region + ":s3";
    curl_easy_setopt(curl.get(), CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, keys.id.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, keys.secret.c_str());
    List headers;
    // curl signs this header when it is there, and does not add it itself.
    append(headers, "x-amz-content-sha256: " + sha256Hex(bytes));
    append(headers, "Content-Type: " + contentType(d.name()));
    if (!settings.cacheControl.empty())
        append(headers, "Cache-Control: " + settings.cacheControl);
    if (!keys.token.empty())
        append(headers, "x-amz-security-token: " + keys.token);
    // No "Expect:" to spare the 100-continue round trip: curl 7.88 signs the emptied header
    // that it then does not send, and the signature no longer matches.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    return perform(curl.get(), "PUT", true);
}

} // namespace

bool canPublish() {
    // curl's global set-up is not thread-safe: done once, before any worker starts.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string publishOnce(const Destination& destination, const PublishSettings& settings,
                        std::string_view bytes, std::stop_token stop) {
    std::string why;
    switch (destination.scheme) {
    case Destination::Scheme::Sftp:
        why = publishBySftp(destination, settings, bytes, stop);
        break;
    case Destination::Scheme::Ftp:
    case Destination::Scheme::Ftps:
        why = publishByFtp(destination, settings, bytes, stop);
        break;
    case Destination::Scheme::WebDav:
        why = publishByWebDav(destination, settings, bytes, stop);
        break;
    case Destination::Scheme::S3:
        why = publishByS3(destination, settings, bytes, stop);
        break;
    }
    return why.empty() ? why : "cannot publish to " + destination.url + ": " + why;
}

} // namespace orv
