#!/usr/bin/env bash
# Lays out an installation root for the service:
#   layout-root.sh <build folder> <root>
# bin/zolmservice and lib/ with the libraries (copied from the build, or
# from an installation made with cmake --install), conf/zolmservice.cfg with
# the default settings (SSH and the web server on 127.0.0.1, the REST APIs
# below /zolm/v1/, the web account "admin" with a secret made here; the
# file readable by its owner only), the deployment files of the built deployment steps
# (conf/zones.json with no zone, conf/appserver.json with an "ipc" server on
# system/zolm/ipc/0_1 and a "tcp" server on 127.0.0.1:24445,
# conf/zolm_dataserver.json with the data port on 127.0.0.1:44446, empty
# lists of cluster servers, cluster channels, nodes, links, acceptors and
# connectors, and conf/users.json with one account per role, each with a
# secret made here and the file readable by its owner only: "app" that
# processes present to the "tcp" server's CHAP, "operator" for the command
# line and "node" for cluster channels and connectors), logs/,
# system/ and a self-signed node certificate (subjectAltName 127.0.0.1, ::1,
# localhost and the host's name) with its key in system/privatefile/, and
# the sample plug-ins (mldylibs/libmarkext.so,
# system/dmodules/libspawnlane.so). Existing files are kept, so a root can be started
# again and again.
set -euo pipefail

build_dir=$1
root=$2

program="$build_dir/bin/zolmservice"
if [ ! -x "$program" ]; then
  echo "layout-root.sh: $program is not built" >&2
  exit 1
fi

mkdir -p "$root/bin" "$root/conf" "$root/logs" "$root/system/privatefile" "$root/system/database/zolm" \
  "$root/system/zolm/ipc"
# The logs and the stores below system/ are the owner's only.
chmod 700 "$root/logs" "$root/system"
ipc_path="$root/system/zolm/ipc/0_1"

# Replaced in one step, so that a copy of a running service is not disturbed.
cp -f "$program" "$root/bin/.zolmservice.new"
mv -f "$root/bin/.zolmservice.new" "$root/bin/zolmservice"
# The libraries the programs run with: they look in ../lib beside bin/, so
# the root keeps working when the build folder moves or goes.
mkdir -p "$root/lib"
for library in "$build_dir"/lib/*.so; do
  [ -e "$library" ] || continue
  name=$(basename "$library")
  cp -f "$library" "$root/lib/.$name.new"
  mv -f "$root/lib/.$name.new" "$root/lib/$name"
done

# The script runner, its engine folders and the files below scripts/root
# (a sample script for `zolmxml -f`), with an apps.json that has the service
# start the sample as a stand-alone process and a projects.json (the root
# itself is the project that holds bin/zolmxml). Existing apps.json and
# projects.json are kept; an apps.json that still holds the earlier empty
# default list gets the sample entry.
mkdir -p "$root/moxlang" "$root/lib" "$root/mldylibs" "$root/xmlpylib"
if [ -x "$build_dir/bin/zolmxml" ]; then
  cp -f "$build_dir/bin/zolmxml" "$root/bin/.zolmxml.new"
  mv -f "$root/bin/.zolmxml.new" "$root/bin/zolmxml"
fi
cp -Rf "$(dirname "$0")/root/." "$root/"
# The sample plug-ins: the engine extension module in the engine's module
# folder, the service module in the service's.
mkdir -p "$root/system/dmodules"
for plugin in "mldylibs/libmarkext.so" "system/dmodules/libspawnlane.so"; do
  name=$(basename "$plugin")
  library="$build_dir/lib/$name"
  [ -e "$library" ] || continue
  cp -f "$library" "$root/$(dirname "$plugin")/.$name.new"
  mv -f "$root/$(dirname "$plugin")/.$name.new" "$root/$plugin"
done
if [ ! -f "$root/conf/projects.json" ]; then
  echo '{ "projects": [] }' > "$root/conf/projects.json"
fi
apps="$root/conf/apps.json"
if [ ! -f "$apps" ] || [ "$(cat "$apps")" = '{ "apps": [] }' ]; then
  cat > "$apps" <<'JSON'
{
  "apps": [
    {"ProcessName": "zolmxml", "IsStandAlone": "true",
     "Params": ["-f", "${ZOLM_ROOT}/moxlang/zolmxml_sample.mlang"]}
  ]
}
JSON
  echo "Wrote $apps"
fi

config="$root/conf/zolmservice.cfg"
if [ ! -f "$config" ]; then
  if ! command -v openssl > /dev/null; then
    echo "layout-root.sh: openssl is needed to make the web account secret" >&2
    exit 1
  fi
  web_secret=$(openssl rand -hex 12)
  # The guards of this root, made here like its secrets (the published
  # defaults would let any local user stop the service or register).
  register_guard=0x$(openssl rand -hex 2)
  control_guard=0x$(openssl rand -hex 4)
  # It holds secrets (the web password, the key passphrase): the owner's only.
  (umask 077 && cat > "$config") <<'CFG'
# Service configuration: every section and key the system reads, with its
# default where no comment says otherwise. Values are taken as written
# (nothing is expanded).

[ZOLMService]
Projects = projects.json
StartupApps = apps.json
cluster_channels = cluster_channel.json
appserver = appserver.json
links = links.json
nodes = nodes.json
zones = zones.json
cluster_servers = cluster_server.json
users = users.json
connector = zolm_connector.json
acceptor = zolm_acceptor.json
dataserver = zolm_dataserver.json
ClusterProtocol = tcp
DiscoveryMcastAddr = 239.2.2.4
DiscoveryMcastAddrPort = 16016
zolm_data_addr = 127.0.0.1
ZOLMDiscoveryIntervalInMs = 3000
RaftTimeout = 2000
ZOLMDiscoveryAgeingCounter = 3
# The default is true: each node zone then joins the discovery group on the
# default interface. This local installation keeps it off.
ZOLMDiscoveryEnable = false
ZOLMSHMSize = 20480
ZOLMRcvBufferSize = 1048576
ZOLMSendBufferSize = 1048576
ReConnectInMs = 1000
ZOLMTransportTimeOutCounter = 2
ZOLMTransportEchoTimeOutInMs = 2000
IsAutoConnect = true
zolmportdata = 44446
AutoRestart = disable
NodeKeepAliveTimer = 12000
NodeKeepAliveInterval = 3000
ClusterId = 0
DataCenterId = 0
NodeId = 0
NATServerKeepalive = 5000
Password =
CompressEnable = false
# Guards of the process register request and of the control port datagram,
# made for this root (the defaults are 0x1234 and 0x5A4F4C4D); processes
# and scripts/stop-service.sh read them from here.
RegisterGuard = @REGISTER_GUARD@
ControlGuard = @CONTROL_GUARD@
ControlPort = 33333
# Microseconds the loop serving the service's sockets keeps polling after
# work before it sleeps (a burst's next packet finds it awake); 0 sleeps at
# once and spends no processor time waiting.
IdlePollUs = 200
# Pass phrase of system/privatefile/serverkey.pem; empty for a key that is
# not encrypted.
PrivateKeyPassphrase =

[inet_appserver]
inet_address = 127.0.0.1
inet_port = 24445

[shmappserver]
jno = 0
serverno = 1

[ipcserver]
path = @IPC_PATH@

[zolmservice]
nodekeepalivefails = 5
nodekeepaliveinterval = 4000
nodecheckinterval = 4000

[CLI]
telnetip = 127.0.0.1
telnetport = 8802
# SSH and the web server answer this host only (the default is 0.0.0.0,
# which opens them to others).
sship = 127.0.0.1
sshport = 8801
idlesecond = 60
# Seconds a connection has to log in (each refused attempt starts them
# again); shorter than the idle time after login.
loginsecond = 15

[WebServer]
server_ip = 127.0.0.1
server_port = 8181
http_type = http
ui_url = /zolm/ui/
# The prefix of the service's own REST APIs (the default is /zolm/api/).
api_url = /zolm/v1/
resource_location = ${ZOLM_ROOT}/resources/html/
login_page = index.html
main_page = index.html
websocket_url = /zolm/websocket
ssl_certificate = ${ZOLM_ROOT}/system/privatefile/servercert.pem
ssl_certificate_key = ${ZOLM_ROOT}/system/privatefile/serverkey.pem
keepalive_enable = true
keepalive_timeout = 65
m_keepalive_max = 5
router = router.json
zolmauth = true
# The web login: this account, with a secret made for this root.
auth_username = admin
auth_password = @WEB_PASSWORD@

[syslog]
level = error
synchronize = FALSE
# Bounds of the system log: a trace file is followed by a new one from
# file_size bytes and file_count files of each level stay; the log table
# keeps table_rows rows and table_bytes bytes (the oldest go first).
file_size = 24657921
file_count = 8
table_rows = 10000
table_bytes = 16777216

[SYSDB]
sync = false
cache = 104857600
compression = false
create_if_missing = true

[NetconfClient]
serverip = 127.0.0.1
serverport = 8989
username = root
password =
subsystem =

[NetconfServer]
server_ip = 127.0.0.1
server_port = 8989

[MoxLang]
RootPath =
DefaultPage = service.mlang
python = false
CFG
  sed -i -e "s|@IPC_PATH@|$ipc_path|" -e "s|@WEB_PASSWORD@|$web_secret|" \
    -e "s|@REGISTER_GUARD@|$register_guard|" -e "s|@CONTROL_GUARD@|$control_guard|" "$config"
  echo "Wrote $config"
fi

# The files of the deployment steps that are built; a step whose file is
# missing fails the start-up.
zones="$root/conf/zones.json"
if [ ! -f "$zones" ]; then
  printf '{\n  "zones": []\n}\n' > "$zones"
  echo "Wrote $zones"
fi
appservers="$root/conf/appserver.json"
if [ ! -f "$appservers" ]; then
  cat > "$appservers" <<JSON
{
  "appservers": [
    {"type": "ipc", "zone": "0.0.0.0", "ipcpath": "$ipc_path"},
    {"type": "tcp", "zone": "0.0.0.0", "serverip": "127.0.0.1", "port": 24445,
     "hostname": "zolm", "echo_interval": 4000, "echofails": 6}
  ]
}
JSON
  echo "Wrote $appservers"
fi

dataservers="$root/conf/zolm_dataserver.json"
if [ ! -f "$dataservers" ]; then
  cat > "$dataservers" <<JSON
{
  "dataserver": [
    {"zone": "0.0.0.0", "listen_ipaddr": "127.0.0.1:44446", "public_ipaddr": ""}
  ]
}
JSON
  echo "Wrote $dataservers"
fi

# The cluster and transport steps start with empty lists.
write_empty_list() {
  local file="$root/conf/$1"
  if [ ! -f "$file" ]; then
    printf '{\n  "%s": []\n}\n' "$2" > "$file"
    echo "Wrote $file"
  fi
}
write_empty_list cluster_server.json servers
write_empty_list cluster_channel.json peers
write_empty_list nodes.json nodes
write_empty_list links.json links
write_empty_list zolm_acceptor.json acceptor
write_empty_list zolm_connector.json connector

users="$root/conf/users.json"
if [ ! -f "$users" ]; then
  if ! command -v openssl > /dev/null; then
    echo "layout-root.sh: openssl is needed to make the account secret" >&2
    exit 1
  fi
  # One account per role, each with a secret of its own.
  app=$(openssl rand -hex 12)
  operator=$(openssl rand -hex 12)
  node=$(openssl rand -hex 12)
  (umask 077 && printf '{\n  "users": [\n    {"username": "app", "password": "%s", "roles": ["process"]},\n    {"username": "operator", "password": "%s", "roles": ["command line"]},\n    {"username": "node", "password": "%s", "roles": ["peer"]}\n  ]\n}\n' \
    "$app" "$operator" "$node" > "$users")
  echo "Wrote $users"
fi

cert="$root/system/privatefile/servercert.pem"
key="$root/system/privatefile/serverkey.pem"
if [ ! -f "$cert" ] || [ ! -f "$key" ]; then
  if ! command -v openssl > /dev/null; then
    echo "layout-root.sh: openssl is needed to make the node certificate" >&2
    exit 1
  fi
  # Named for this host's addresses and names, so that browsers take it
  # (they read subjectAltName only).
  names="IP:127.0.0.1,IP:::1,DNS:localhost"
  host_name=$(hostname 2> /dev/null || true)
  case "$host_name" in
    "" | localhost | *[!A-Za-z0-9.-]*) ;;
    *) names="$names,DNS:$host_name" ;;
  esac
  (umask 077 && openssl req -x509 -newkey rsa:2048 -noenc -keyout "$key" -out "$cert" -days 3650 \
    -subj "/CN=zolm node" -addext "subjectAltName=$names" > /dev/null 2>&1)
  echo "Made the node certificate $cert"
fi

# --- The front page and the API viewer ---------------------------------
# resources/html/index.html (from scripts/root) shows the node through the
# REST APIs; the command-line ports it names are those of [CLI] in
# conf/zolmservice.cfg at this layout, written to resources/html/ports.json
# each time (./run.sh lays the root out at every start). The API viewer at
# <api_url>docs/index.html is Swagger UI 3 from Debian's python3-flasgger,
# copied into the documentation folder.
cli_setting() {
  sed -n "/^\[CLI\]/,/^\[/{s/^$1 *= *//p}" "$config" | head -n 1
}
mkdir -p "$root/resources/html"
(umask 022 && printf '{"telnetip": "%s", "telnetport": "%s", "sship": "%s", "sshport": "%s"}\n' \
  "$(cli_setting telnetip)" "$(cli_setting telnetport)" "$(cli_setting sship)" "$(cli_setting sshport)" \
  > "$root/resources/html/.ports.json.new")
mv -f "$root/resources/html/.ports.json.new" "$root/resources/html/ports.json"
swagger_ui=/usr/lib/python3/dist-packages/flasgger/ui3/static
docs_folder="$root/resources/api/zolm/v1/docs"
if [ -f "$swagger_ui/swagger-ui-bundle.js" ]; then
  mkdir -p "$docs_folder"
  for file in swagger-ui-bundle.js swagger-ui-standalone-preset.js swagger-ui.css; do
    cp -f "$swagger_ui/$file" "$docs_folder/.$file.new"
    mv -f "$docs_folder/.$file.new" "$docs_folder/$file"
  done
else
  echo "layout-root.sh: $swagger_ui is missing (Debian's python3-flasgger): the API viewer has no Swagger UI" >&2
fi
