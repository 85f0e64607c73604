#!/usr/bin/env bash
# Builds Orvanta and runs it on the bundled sample pictures. The pictures rotate into
# /var/www/html/images/JpgForTweak.jpg, and while the program runs, that picture and the page
# that follows it (data/www) are served on http://127.0.0.1:8080/.
#
# Under sudo, root does only what needs it: installing the packages (tools/install-deps.sh
# --run: building, running and nginx) and making the images folder, owned by the user who
# called sudo. The build, the web server and the program then run as that user, in the user's
# desktop session. In a root shell without sudo (as in CI) all runs as root.
#
# The web server is an nginx of this run's own, started as that user, on 127.0.0.1 only, port
# 8080 (or the next free one up to 8089), with a configuration made from the shipped site
# data/orvanta-nginx.conf: its headers and locations as they are, its page folder this
# checkout's data/www. It is stopped when the program ends, also on Ctrl-C, and what it wrote
# goes with it. The system's nginx and its configuration are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
target=/var/www/html/images
build="build-run"
user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
fi

# as_user COMMAND...: the command as the user who called sudo, with that user's HOME, and
# with DISPLAY and XAUTHORITY as sudo kept them; as the caller itself without sudo.
as_user() {
    if [ -z "$user" ]; then
        "$@"
        return
    fi
    local runtime
    runtime=/run/user/$(id -u "$user")
    if [ -d "$runtime" ]; then
        runuser -u "$user" -- env XDG_RUNTIME_DIR="$runtime" "$@"
    else
        runuser -u "$user" -- "$@"
    fi
}

bash tools/install-deps.sh --run

if ! as_user test -w . -a \( ! -e "$build" -o -w "$build" \); then
    echo "${user:-$(id -un)} cannot write $PWD/$build (left by an earlier run as root?);" \
        "remove it with:" >&2
    echo "    sudo rm -rf $PWD/$build" >&2
    exit 1
fi
# No tests (they need GoogleTest, which this command does not install), and a warning of a
# newer compiler does not stop the build.
as_user cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=OFF \
    -DORVANTA_WERROR=OFF >/dev/null
as_user cmake --build "$build" -j"$(nproc)" --target orvanta

if [ "$(id -u)" -eq 0 ]; then
    owner=${user:-root}
    if [ ! -d "$target" ]; then
        mkdir -p "$(dirname "$target")"
        install -d -o "$owner" -g "$(id -gn "$owner")" "$target"
        echo "made $target, owned by $owner"
    elif ! as_user test -w "$target"; then
        chown "$owner" "$target"
        echo "$target now belongs to $owner, who runs the program"
    fi
elif [ ! -d "$target" ]; then
    echo "The target folder $target is missing; create it with:" >&2
    echo "    sudo install -d -o $(id -un) $target" >&2
    exit 1
elif [ ! -w "$target" ]; then
    echo "The target folder $target is not writable; make it yours with:" >&2
    echo "    sudo chown $(id -un) $target" >&2
    exit 1
fi

# --- The web server of this run ----------------------------------------------------------

web=""     # its folder: configuration, pid file, error log, temporary files
started="" # set once nginx was launched: from then on there may be a process to stop

# stop_web: stops this run's nginx, if it runs, and removes its folder.
stop_web() {
    [ -n "$web" ] || return 0
    local pid="" i
    trap '' INT TERM HUP # a second Ctrl-C does not cut the stopping short
    if [ -n "$started" ]; then
        # nginx writes its pid file once it has gone into the background, a moment after
        # the command that started it returned.
        for ((i = 0; i < 50; i++)); do
            [ -s "$web/nginx.pid" ] && break
            sleep 0.1
        done
        pid=$(cat "$web/nginx.pid" 2>/dev/null || true)
    fi
    # Signalled as the user: the pid file is the user's.
    if [ -n "$pid" ] && as_user kill -TERM "$pid" 2>/dev/null; then
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "nginx ($pid) did not stop within 5 s; killed" >&2
            as_user kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -rf "$web"
    web="" started=""
}
trap stop_web EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# port_answers PORT: something accepts connections on 127.0.0.1:PORT.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# http_status PORT PATH: the status code of a GET, empty when nothing answers.
http_status() (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
    read -r _ code _ <&3 || true
    echo "$code"
) 2>/dev/null

nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx) || {
    echo "nginx is missing (tools/install-deps.sh --run installs it)" >&2
    exit 1
}
[ -s data/www/index.html ] || {
    echo "the page data/www/index.html is missing" >&2
    exit 1
}
site=$(<data/orvanta-nginx.conf)
shipped_listen=127.0.0.1:8080
shipped_page=/usr/share/orvanta/www
for name in "$shipped_listen" "$shipped_page"; do
    if [[ $site != *"$name"* ]]; then
        echo "data/orvanta-nginx.conf no longer names $name; the web server of this run is" \
            "made by putting its own in place of that" >&2
        exit 1
    fi
done

# Everything nginx writes, and the page's folder under a name that needs no quoting in its
# configuration, go in a folder of the user's own under /tmp.
web=$(as_user mktemp -d /tmp/orvanta-nginx.XXXXXX)
as_user mkdir "$web/temp"
as_user ln -s "$checkout/data/www" "$web/www"
if [ -r /etc/nginx/mime.types ]; then
    types="include /etc/nginx/mime.types;"
else
    types="types { text/html html; text/css css; application/javascript js; image/jpeg jpg; }"
fi

port=""
for candidate in {8080..8089}; do
    port_answers "$candidate" && continue
    site_here=${site//"$shipped_listen"/127.0.0.1:$candidate}
    site_here=${site_here//"$shipped_page"/$web/www}
    # As root only when the whole run is root's: its workers would otherwise be "nobody",
    # who may not read this checkout.
    run_as=""
    if [ "$(id -u)" -eq 0 ] && [ -z "$user" ]; then
        run_as="user root;"
    fi
    as_user tee "$web/nginx.conf" >/dev/null <<EOF
# Made by tools/run-samples.sh from data/orvanta-nginx.conf for one run; removed when it ends.
$run_as
pid $web/nginx.pid;
error_log $web/error.log;
worker_processes 1;
events { worker_connections 256; }
http {
    $types
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $web/temp/body;
    proxy_temp_path $web/temp/proxy;
    fastcgi_temp_path $web/temp/fastcgi;
    uwsgi_temp_path $web/temp/uwsgi;
    scgi_temp_path $web/temp/scgi;

$site_here
}
EOF
    started=1
    # nginx binds its port before it goes into the background, so a port taken meanwhile
    # is told here, by its exit status.
    if as_user "$nginx" -p "$web/" -c "$web/nginx.conf" -e "$web/error.log" \
        2>"$web/start.log"; then
        port=$candidate
        break
    fi
    started=""
    if ! grep -q 'Address already in use' "$web/start.log"; then
        echo "nginx did not start:" >&2
        cat "$web/start.log" >&2
        exit 1
    fi
done
if [ -z "$port" ]; then
    echo "no free port on 127.0.0.1 from 8080 to 8089 for the web server" >&2
    exit 1
fi
for ((i = 0; i < 50; i++)); do
    status=$(http_status "$port" /)
    [ -n "$status" ] && break
    sleep 0.1
done
if [ "$status" != 200 ]; then
    echo "the web server on 127.0.0.1:$port answers the page with \"${status:-nothing}\":" >&2
    cat "$web/error.log" >&2 || true
    exit 1
fi

echo "The picture and the page, served by an nginx of this run's own until Orvanta ends:"
echo "    the picture: http://127.0.0.1:$port/images/JpgForTweak.jpg"
echo "    the page:    http://127.0.0.1:$port/"

# The supply folder is found relative to the current directory.
cd samples
if [ -n "$user" ]; then
    echo "starting Orvanta as $user"
fi
as_user ../"$build"/src/orvanta
