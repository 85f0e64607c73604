#!/usr/bin/env bash
# Starts a one-machine Ceph cluster with an S3 gateway in DIR, as the user who runs it, on
# 127.0.0.1 only: one monitor, one OSD that keeps its objects in memory, one radosgw and a user
# whose keys are KEY and SECRET. Prints "ready" once the gateway answers; the daemons' pids
# are in DIR/pids. Stop them with: kill -KILL $(cat DIR/pids) (the OSD does not end on SIGTERM
# once its monitor is gone; in memory, it has nothing to save). They are stopped too when the process
# that started this script ends, even by a crash, so that no cluster outlives its test.
#   start-radosgw.sh DIR MON_PORT S3_PORT KEY SECRET
set -euo pipefail
dir=$1 mon_port=$2 s3_port=$3 key=$4 secret=$5
mkdir -p "$dir"/{run,log,mon,osd,rgw}
conf=$dir/ceph.conf
fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
auth cluster required = none
auth service required = none
auth client required = none
ms bind msgr2 = false
public addr = 127.0.0.1
cluster addr = 127.0.0.1
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
mon data = $dir/mon/\$id
osd data = $dir/osd/\$id
osd objectstore = memstore
memstore device bytes = 536870912
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
keyring = /dev/null
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$s3_port
rgw data = $dir/rgw
CONF
: >"$dir/pids"
# The watcher kills only processes that still run on this cluster's configuration, not others
# that took a pid over since.
setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
    for p in $(cat "$2"); do grep -qF "$3" "/proc/$p/cmdline" 2>/dev/null && kill -KILL "$p"; done' \
    _ "$PPID" "$dir/pids" "$conf" </dev/null >/dev/null 2>&1 &
monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap"
ceph-mon -c "$conf" -i a --pid-file "$dir/run/mon.pid"
echo "$(cat "$dir/run/mon.pid")" >>"$dir/pids"
ceph -c "$conf" --connect-timeout 10 osd create >/dev/null
mkdir -p "$dir/osd/0"
ceph-osd -c "$conf" -i 0 --mkfs >/dev/null 2>>"$dir/log/osd.stderr"
ceph-osd -c "$conf" -i 0 --pid-file "$dir/run/osd.pid" 2>>"$dir/log/osd.stderr"
for _ in $(seq 100); do [ -s "$dir/run/osd.pid" ] && break; sleep 0.05; done
echo "$(cat "$dir/run/osd.pid")" >>"$dir/pids"
radosgw -c "$conf" -n client.rgw.a --pid-file "$dir/run/rgw.pid"
for _ in $(seq 200); do [ -s "$dir/run/rgw.pid" ] && break; sleep 0.05; done
echo "$(cat "$dir/run/rgw.pid")" >>"$dir/pids"
radosgw-admin -c "$conf" -n client.admin user create --uid=orvanta --display-name=orvanta \
    --access-key="$key" --secret-key="$secret" >/dev/null
for _ in $(seq 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$s3_port") 2>/dev/null; then
        echo ready
        exit 0
    fi
    sleep 0.05
done
echo "radosgw did not answer on port $s3_port" >&2
exit 1
