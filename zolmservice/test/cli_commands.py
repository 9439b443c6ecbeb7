"""The service's commands of application servers, cluster servers, cluster
channels, acceptors, connectors, transports, zones, nodes, links, topology,
applications, the service itself and its users, modules, engine paths,
scripts, configuration, data service, system database and log, run on the
command line of a running service, one table per family: each line with the
exact bytes the session shows for it.

  cli_commands.py telnet|ssh PORT USER PASSWORD suite=NAME name=value...

suite "single" (one service; values zone, root, file, tcp1, tcp2, cport,
cport2, aport, aport2, dead, lport), "ssh" (a few lines of it over SSH),
"routing" (one service; value zone), "chain" (node 1 of a two-node chain;
values zone, c1, c2, free, c3), "chain3" (node 1 of a three-node chain;
value zone), "system" (the one node of a chain of one, which it ends;
values zone, port, root, module, pyfile, dport, dip) or "pythonoff" (one
service with Python off, which it ends; value port)."""

import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_session import END, Telnet, field, main, poll, shown  # noqa: E402

BLANK = " " * 31
DASHES = "-" * 49
EQUALS = "=" * 47

# ------------------------------------------------------------ application servers


def appserver_blocks(output):
    """The servers display appserver shows: (id, type, state, tcp address),
    or None when the output is not of its shape."""
    if not output.endswith(END):
        return None
    body = output[: -len(END)]
    size = re.match(r"Size:(\d+)\r\n\r\n", body)
    if not size:
        return None
    blocks = body[size.end():].split(DASHES + "\r\n")
    if blocks[-1] != "":
        return None
    servers = []
    for block in blocks[:-1]:
        lines = block.split("\r\n")[:-1]
        if len(lines) not in (4, 5) or lines[0] != "\tnode address : 100.200.2000.0":
            return None
        got = [re.fullmatch(r"\t(id|type|state|tcp address) : (.*)", line) for line in lines[1:]]
        if None in got or [g.group(1) for g in got] != ["id", "type", "state", "tcp address"][: len(got)]:
            return None
        values = [g.group(2) for g in got]
        servers.append((int(values[0]), values[1], int(values[2]), values[3] if len(values) == 4 else None))
    return servers if len(servers) == int(size.group(1)) else None


def servers_are(*wanted):
    """The display lists exactly these (type, state, tcp address), in any
    order, each under an id of its own."""
    def check(output, values):
        servers = appserver_blocks(output)
        if servers is None:
            return "not the shape of display appserver"
        if len({s[0] for s in servers}) != len(servers):
            return "two servers share an id"
        if sorted((s[1], s[2], s[3] or "") for s in servers) != sorted((w[0], w[1], (w[2] or "").format(**values)) for w in wanted):
            return "want servers %r" % (wanted,)
        return None
    return check


def bound_port_shown(output, values):
    """A tcp server made without a port shows the port it listens on."""
    import socket
    servers = appserver_blocks(output)
    if servers is None:
        return "not the shape of display appserver"
    chosen = [s[3] for s in servers if s[1] == "tcp" and s[3] != "127.0.0.1:" + values["tcp1"]]
    if len(chosen) != 1 or not chosen[0].startswith("127.0.0.1:") or chosen[0].endswith(":0"):
        return "want one tcp server on 127.0.0.1 with its port, got %r" % chosen
    try:
        socket.create_connection(("127.0.0.1", int(chosen[0].split(":")[1])), timeout=10).close()
    except OSError as e:
        return "the port shown does not answer: %s" % e
    return None


def learn_server_ids(session, failures, values):
    """The ids of the servers the create table made: the own shared-memory
    server has the lowest id of its kind."""
    servers = appserver_blocks(session.run("display appserver")[0]) or []
    shm = sorted(s[0] for s in servers if s[1] == "shmipc")
    values["ownid"] = str(shm[0]) if shm else "0"
    values["tcpid"] = next((str(s[0]) for s in servers if s[1] == "tcp"), "0")
    # The ids once more past 2^32: a number that wrapped would name them.
    values["ownwrap"] = str(int(values["ownid"]) + 2 ** 32)
    values["tcpwrap"] = str(int(values["tcpid"]) + 2 ** 32)
    if values["tcpid"] == "0" or len(shm) != 2:
        failures.check("appserver ids", "display appserver", repr(servers), "a tcp and two shmipc servers", 0)


def no_secret(*secrets):
    """The output names none of the secrets but does show the history."""
    def check(output, values):
        if "display users" not in output:
            return "no history shown"
        found = [x for x in secrets if x in output]
        return "the history keeps %r" % found if found else None
    return check


def live_kept(session, failures, values):
    """The socket another program accepts on still takes connections."""
    import socket
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(values["live"])
    except OSError as e:
        failures.check("appserver", "appserver-ipc create on a live socket", str(e), "the socket still accepts", 0)
    finally:
        s.close()


def file_kept(session, failures, values):
    if not os.path.isfile(values["file"]) or open(values["file"]).read() != "keep":
        failures.check("appserver", "appserver-ipc create on a file", "the file went", "the file stays", 0)


USAGE_DESTROY = "usage: appserver destroy [-id objectid] [-z zone]  [-h help]"
USAGE_START = "usage: appserver start [-i objectid] [-z zone]  [-h help]"
USAGE_STOP = "usage: appserver stop [-i objectid] [-z zone]  [-h help]"
USAGE_INET = "usage: appserver-inet create [-a address] [-t type]  [-z zone]  [-h help]"
USAGE_SHMIPC = "usage: appserver-shmipc create [-j jno] [-s service] [-z zone]  [-h help]"
USAGE_IPC = "usage: appserver-ipc create [-p path] [-z zone]  [-h help]"

OWN = ("shmipc", 1, None)
TCP_ON = ("tcp", 1, "127.0.0.1:{tcp1}")

APPSERVER_CREATE = [
    ("display appserver", servers_are(OWN)),
    ("appserver-inet create -a 127.0.0.1:{tcp1} -t tcp -z {zone}", ["ok"]),
    # A taken address is refused before it is listened on again.
    ("appserver-inet create -a 127.0.0.1:{tcp1} -t tcp -z {zone}", ["AddServer failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -t ipc -z {zone}", ["failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -t shm -z {zone}", ["no pserver failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -t sctp -z {zone}", ["no pserver failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -t tcp -z 9.9.9.0", ["no zone failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -t tcp", ["no zone failure !"]),
    ("appserver-inet create -a not-an-address -t tcp -z {zone}", ["failure !"]),
    ("appserver-shmipc create -j 3 -s 7 -z {zone}", ["ok"]),
    ("appserver-shmipc create --jno=3 --serviceno=7 -z {zone}", ["AddServer failure !"]),
    ("appserver-shmipc create -j 3 -s 7 -z 9.9.9.0", ["no zone failure !"]),
    # Numbers past what they give are refused, never cut to another address.
    ("appserver-shmipc create -j 65539 -s 7 -z {zone}", [USAGE_SHMIPC]),
    ("appserver-shmipc create -j 3 -s 4294967303 -z {zone}", [USAGE_SHMIPC]),
    ("appserver-ipc create -p {root}/cli-app.sock -z {zone}", ["ok"]),
    # Listening would replace the file at the path: a regular file stays.
    ("appserver-ipc create -p {file} -z {zone}", ["failure !"]),
    ("appserver-ipc create -p {root}/cli-app.sock -z {zone}", ["AddServer failure !"]),
    ("appserver-ipc create -p {root}/other.sock -z 9.9.9.0", ["no zone failure !"]),
    # A socket on which another program accepts is not taken over.
    ("appserver-ipc create -p {live} -z {zone}", ["failure !"]),
    ("appserver-inet create -a 127.0.0.1:{tcp2} -h -t tcp", [USAGE_INET]),
    ("appserver-shmipc create -j 1 -s 2 --help", [USAGE_SHMIPC]),
    ("appserver-ipc create -z {zone} -p {root}/x.sock -h", [USAGE_IPC]),
    ("display appserver", servers_are(OWN, TCP_ON, ("shmipc", 1, None), ("ipc", 1, None))),
]

APPSERVER_BY_ID = [
    # The service's own server is known by its identity: never stopped.
    ("appserver stop -i {ownid} -z {zone}", ["failure !"]),
    ("appserver stop -i {ownwrap} -z {zone}", [USAGE_STOP]),
    ("appserver stop -i {tcpwrap} -z {zone}", [USAGE_STOP]),
    ("appserver destroy -i {tcpwrap} -z {zone}", [USAGE_DESTROY]),
    ("display appserver", servers_are(OWN, TCP_ON, ("shmipc", 1, None), ("ipc", 1, None))),
    ("appserver stop -i {tcpid} -z {zone}", ["ok !"]),
    ("display appserver", servers_are(OWN, ("tcp", 0, "127.0.0.1:{tcp1}"), ("shmipc", 1, None), ("ipc", 1, None))),
    ("appserver start -i {tcpid} -z {zone}", ["ok !"]),
    ("display appserver", servers_are(OWN, TCP_ON, ("shmipc", 1, None), ("ipc", 1, None))),
    # The last text of an option counts.
    ("appserver stop -i 999 -z 9.9.9.0 -i {tcpid} -z {zone}", ["ok !"]),
    ("appserver start -i {tcpid} -z {zone}", ["ok !"]),
    ("appserver stop --objectid={tcpid} --zone={zone}", ["ok !"]),
    # An optional argument is taken only joined by "=": object id 0.
    ("appserver start --objectid {tcpid} --zone {zone}", ["failure !"]),
    ("appserver start -i {tcpid} -z {zone}", ["ok !"]),
    ("appserver destroy -i 999 -z {zone}", ["failure !"]),
    ("appserver destroy -i 0 -z {zone}", ["failure !"]),
    ("appserver destroy -i x -z {zone}", ["failure !"]),
    # -id reads "d" as the object id.
    ("appserver destroy -id {tcpid} -z {zone}", ["failure !"]),
    ("appserver destroy -i {tcpid}", ["format zone failure !"]),
    ("appserver destroy", ["format zone failure !"]),
    ("appserver destroy -i {tcpid} -z 1.2.3", ["format zone failure !"]),
    ("appserver destroy -i {tcpid} -z 1.2.3.4.5", ["format zone failure !"]),
    ("appserver destroy -i {tcpid} -z 9.9.9.0", ["no zone failure !"]),
    # -i takes the next word, so the zone is absent.
    ("appserver destroy -i -z {zone}", ["format zone failure !"]),
    ("appserver destroy -q -i {tcpid} -z", ["format zone failure !"]),
    ("appserver start -i 999 -z {zone}", ["failure !"]),
    ("appserver stop -i {tcpid} -z 9.9.9.0", ["no zone failure !"]),
    ("appserver destroy -z {zone} -i {tcpid} -h", [USAGE_DESTROY]),
    ("appserver start --help -i {tcpid} -z {zone}", [USAGE_START]),
    ("appserver stop -x -q -i {tcpid} -h", [USAGE_STOP]),
    # The server the service's own process is attached through stays.
    ("appserver destroy -i {ownid} -z {zone}", ["failure !"]),
    ("appserver destroy -i {tcpid} -z {zone}", ["ok !"]),
    ("appserver destroy -i {tcpid} -z {zone}", ["failure !"]),
    ("display appserver", servers_are(OWN, ("shmipc", 1, None), ("ipc", 1, None))),
    # The destroyed server's port is free again.
    ("appserver-inet create -a 127.0.0.1:{tcp1} -t tcp -z {zone}", ["ok"]),
    # Without a port: the display shows the one listened on.
    ("appserver-inet create -a 127.0.0.1:0 -t tcp -z {zone}", ["ok"]),
    ("display appserver", bound_port_shown),
    ("appserver clean", ["Size:1\n"]),
    ("appserver clean with words", ["Size:1\n"]),
    ("display appserver", servers_are(OWN)),
    ("appserver load", []),
    ("display appserver", servers_are(OWN)),
]

# ------------------------------------------------------------ cluster servers

USAGE_CS_ADD = ("usage: cluster-server add\n[-a address] {{eg:127.0.0.1:34445}}\n[-z zone] {{eg:100.200.2000.0}}\n"
                "[-n hostname] {{eg:hostname}}\n[-s servertype] {{eg:ppp/multipoint}}\n[-t authtype] {{chap/pap}}\n"
                "[-h help]\n")
USAGE_CS_REMOVE = "usage: cluster-server remove [-z zone ] [-a inet_addr] [-h help]"
USAGE_CS_HOSTNAME = "usage: cluster-server hostname [-z zone ]  [-n hostname ] [-a inet_addr] [-h help]"
USAGE_CS_AUTH = "usage: cluster-server auth [-z zone] [-a inetaddr] [-t authtype{{pap/chap}} ] [-h help]"
USAGE_CS_DISPLAY = "usage: display channel-server [-z zone ]  [-h help]"


def cluster_server(port, state):
    return [BLANK, "LocalAddress :127.0.0.1 / " + port, "  ClusterId : 200", "  DatacenterId : 100",
            "  NodeId : 2000", "  State: " + state, BLANK]


CLUSTER_STATE = [BLANK, "  cluster state : ZOLM_CLUSTER_STATE_NONE", BLANK]

CLUSTER_SERVER = [
    ("display cluster-server -z {zone}", []),
    ("cluster-server add -a 127.0.0.1:{cport} -z {zone} -n node1 -s ppp -t chap", ["listen ok"]),
    ("display cluster-server -z {zone}", cluster_server("{cport}", "Success")),
    # Port 0 is refused; the manager made for it stays in the zone's list.
    ("cluster-server add -a 127.0.0.1:0 -z {zone} -n node1 -s ppp -t chap", ["listen failure !"]),
    ("display cluster-server --zone={zone}", cluster_server("{cport}", "Success") + cluster_server("0", "Failure")),
    ("cluster-server remove -z {zone} -a 127.0.0.1:0", ["stop cluster node listen ok"]),
    ("cluster-server add -a 127.0.0.1:{cport2} -n node1 -s ppp -t chap", [USAGE_CS_ADD]),
    ("cluster-server add -a 127.0.0.1:{cport2} -z 1.2.3 -n node1", [USAGE_CS_ADD]),
    ("cluster-server add -a 127.0.0.1:{cport2} -z 9.9.9.0 -n node1", [USAGE_CS_ADD]),
    ("cluster-server remove -z {zone} -a 127.0.0.1:{cport2}", ["stop cluster node listen ok"]),
    ("cluster-server remove -z 9.9.9.0 -a 127.0.0.1:{cport}", ["no service, failure !"]),
    ("cluster-server remove -a 127.0.0.1:{cport}", ["no service, failure !"]),
    ("cluster-server hostname -z {zone} -n node2 -a 127.0.0.1:{cport}", []),
    ("cluster-server hostname -n node3 -a 127.0.0.1:{cport} -z {zone}", []),
    ("cluster-server hostname -n node3 -a 127.0.0.1:{cport}", ["zone format error"]),
    ("cluster-server hostname -n node3 -a 127.0.0.1:{cport} -z 9.9.9.0", ["can not find service"]),
    ("cluster-server hostname -n node3 -a 127.0.0.1:{cport2} -z {zone}", ["no cluster manager for the address"]),
    ("cluster-server auth -z {zone} -a 127.0.0.1:{cport} -t pap", []),
    ("cluster-server auth -z {zone} -a 127.0.0.1:{cport2} -t pap", ["no cluster manager for the address"]),
    ("cluster-server auth -z {zone} -t pap", ["no cluster manager for the address"]),
    ("cluster-server auth -z 9.9.9.0 -a 127.0.0.1:{cport} -t pap", ["can not find service"]),
    ("cluster-server auth -z 1.2 -a 127.0.0.1:{cport}", ["zone format error"]),
    ("display cluster-server -z 1.2.3", ["localzone failure ! 1.2.3\n"]),
    ("display cluster-server", ["localzone failure ! \n"]),
    ("display cluster-server -z 9.9.9.0", ["can not find service"]),
    ("display cluster-state", CLUSTER_STATE),
    ("display cluster-state -z 1 -h", CLUSTER_STATE),
    ("show display", CLUSTER_STATE),
    ("cluster-server add -a 127.0.0.1:{cport2} -z {zone} -h", [USAGE_CS_ADD]),
    ("cluster-server remove -z {zone} -a 127.0.0.1:{cport} --help", [USAGE_CS_REMOVE]),
    ("cluster-server hostname -z {zone} -n x -h -a 127.0.0.1:{cport}", [USAGE_CS_HOSTNAME]),
    ("cluster-server auth -t chap -h", [USAGE_CS_AUTH]),
    ("display cluster-server -z {zone} -h", [USAGE_CS_DISPLAY]),
    ("display cluster-server -z {zone}", cluster_server("{cport}", "Success")),
    ("cluster-server remove -z {zone} -a 127.0.0.1:{cport}", ["stop cluster node listen ok"]),
    ("display cluster-server -z {zone}", []),
    ("cluster-server add -a 127.0.0.1:{cport} -z {zone} -n node1 -s ppp -t chap", ["listen ok"]),
    ("cluster-server clean", []),
    ("display cluster-server -z {zone}", []),
    ("cluster-server load", []),
]

# ------------------------------------------------------------ acceptors, connectors, transports

USAGE_ACC_ADD = ("usage: acceptor add\n[-a address] {{eg:127.0.0.1:34445}}\n[-z zone] {{eg:100.200.2000.0}}\n"
                 "[-s servertype] {{eg:tcp/udp}}\n[-t authtype] {{chap/pap}}\n[-n hostname] {{auth hostname}}\n"
                 "[-h help]\n")
USAGE_ACC_REMOVE = "usage: acceptor remove [-z zone ] [-a inet_addr] [-h help]"
USAGE_CON_ADD = ("usage: connector add \n[-a peer_inetaddr] \n[-l local_inetaddr] \n[-s servertype] {{eg:tcp/udp}}\n"
                 "[-z local_zone] \n[-u username] \n[-w password] \n[-t authtype] \n[-h help]\n")
USAGE_CON_REMOVE = "usage: connector remove \n[-p peer_inetaddr] [-z zone] [-t connecttype] [-h help]"
USAGE_CON_START = "usage: connector start \n[-z zone] \n[-i objectid] \n[-h help]\n"
USAGE_CON_STOP = "usage: connector stop \n[-z zone] \n[-i objectid] \n[-h help]\n"
USAGE_SHOW_ACC = "usage: display acceptor [-z zone ]  [-h help]"
USAGE_SHOW_CON = "usage: display connector [-z zone ]  [-h help]"

ACCEPTOR = "acceptor add -a 127.0.0.1:{aport} -z {zone} -s tcp -t chap -n node1"
CONNECTOR = "connector add -a 127.0.0.1:{dead} -l 127.0.0.1:{lport} -s tcp -z {zone} -u node -w not-shown -t chap"
CONNECTOR_LINE = ["local:127.0.0.1:{lport}--------------peer:127.0.0.1:{dead}\n"]

TRANSPORT = [
    ("display acceptor -z {zone}", []),
    (ACCEPTOR, ["listen ok"]),
    ("display acceptor -z {zone}", ["Listen:127.0.0.1:{aport}, state:1\n"]),
    # Refused by the table, then listening on a port in use.
    (ACCEPTOR, ["add failure !", "listen failure !"]),
    ("display acceptor -z {zone}", ["Listen:127.0.0.1:{aport}, state:1\n"]),
    ("acceptor add -a 127.0.0.1:{aport2} -z {zone} -s sctp -t chap", ["pacceptor null !"]),
    ("acceptor add -a 127.0.0.1:{aport2} -z {zone}", ["pacceptor null !"]),
    ("acceptor add -a 127.0.0.1:{aport2} -s tcp", [USAGE_ACC_ADD]),
    ("acceptor add -a 127.0.0.1:{aport2} -s tcp -z 9.9.9.0", ["no localzone !"]),
    ("acceptor add -a 127.0.0.1:{aport2} -s tcp -z {zone} -h", [USAGE_ACC_ADD]),
    ("acceptor remove -z {zone} -a 127.0.0.1:{aport} -h", [USAGE_ACC_REMOVE]),
    ("acceptor remove -z {zone} -a 127.0.0.1:{aport}", ["remove ok"]),
    ("acceptor remove -z {zone} -a 127.0.0.1:{aport}", ["remove failure"]),
    ("acceptor remove -a 127.0.0.1:{aport}", ["no localzone !"]),
    ("display acceptor -z {zone}", []),
    # The removed acceptor, and the refused one, released the port.
    (ACCEPTOR, ["listen ok"]),
    ("acceptor remove --zone={zone} --inet_addr=127.0.0.1:{aport}", ["remove ok"]),
    ("display acceptor", ["localzone failure ! \n"]),
    ("display acceptor -z 1.1", ["localzone failure ! 1.1\n"]),
    ("display acceptor -z 9.9.9.0", ["can not find service"]),
    ("display acceptor -z {zone} -h", [USAGE_SHOW_ACC]),
    (CONNECTOR, ["ok"]),
    ("display connector -z {zone}", CONNECTOR_LINE),
    # The table refuses the same pair: the connector is not "ok".
    (CONNECTOR, ["failure !"]),
    ("display connector -z {zone}", CONNECTOR_LINE),
    ("connector add -a 127.0.0.1:{dead} -l 127.0.0.1:{lport} -s sctp -z {zone}", ["no pconnector !"]),
    ("connector add -a 127.0.0.1:{dead} -l 127.0.0.1:{lport} -s tcp", [USAGE_CON_ADD]),
    ("connector add -a 127.0.0.1:{dead} -s tcp -z 9.9.9.0", ["no localzone !"]),
    ("connector add -a 127.0.0.1:{dead} -s tcp -z {zone} -w not-shown -h", [USAGE_CON_ADD]),
    ("connector stop -z {zone} -i 1", ["ok"]),
    ("connector stop -z {zone} -i 0", ["no pconnector !"]),
    ("connector stop -z {zone} -i 999", ["no pconnector !"]),
    ("connector stop -z {zone}", ["no pconnector !"]),
    ("connector stop -i 1", [USAGE_CON_STOP]),
    ("connector stop -z 9.9.9.0 -i 1", ["no localzone !"]),
    ("connector stop -z {zone} -i 1 -h", [USAGE_CON_STOP]),
    ("connector start -z {zone} -i 1", ["ok"]),
    ("connector start -z {zone} -i 2", ["no pconnector !"]),
    ("connector start -i 1 -z 1.2", [USAGE_CON_START]),
    ("connector start --objectid=1 --zone={zone} --help", [USAGE_CON_START]),
    ("connector remove -z {zone} -p 127.0.0.1:{dead} -h", [USAGE_CON_REMOVE]),
    ("connector remove -p 127.0.0.1:{dead} -l 127.0.0.1:{lport}", [USAGE_CON_REMOVE]),
    ("connector remove -z 9.9.9.0 -p 127.0.0.1:{dead} -l 127.0.0.1:{lport}", ["no localzone !"]),
    # -t is not an option of remove: skipped.
    ("connector remove -z {zone} -p 127.0.0.1:{dead} --local_inetaddr=127.0.0.1:{lport} -t tcp", ["ok"]),
    ("connector remove -z {zone} -p 127.0.0.1:{dead} -l 127.0.0.1:{lport}", ["failure !"]),
    ("display connector -z {zone}", []),
    ("display connector -z 1.2.3", ["localzone failure ! 1.2.3\n"]),
    ("display connector -z 9.9.9.0", ["can not find service"]),
    ("display connector -h", [USAGE_SHOW_CON]),
    ("display transport", ["1 zones\n", "0 transports\n"]),
    ("display transport-manager -z ignored -h", ["1 zones\n", "0 transports\n"]),
]

SSH = [
    ("display cluster-state", CLUSTER_STATE),
    ("appserver destroy -i 0 -z {zone}", ["failure !"]),
    ("display acceptor -z 1.1", ["localzone failure ! 1.1\n"]),
]

# ------------------------------------------------------------ cluster channels (chain)

USAGE_CC_ADD = ("usage: cluster-channel add \n[-a peer_inetaddr] \n[-l local_inetaddr] \n[-p peer_zone] \n"
                "[-z local_zone] \n[-u username] \n[-w password] \n[-t authtype] \n[-h help]\n")
USAGE_CC_REMOVE = ("usage: cluster-channel remove \n[-z zone] [-s sessionid] [-p peer_inetaddr] "
                   "[-l local_inetaddr] [-h help]")
USAGE_CC_CONNECT = "usage: cluster-channel reconnect \n[-s sessionid] \n[-h help]\n"
USAGE_CC_DISCONNECT = "usage: cluster-channel disconnect [-z zone ]  [-s sessionid ] [-h help]"
USAGE_CC_AUTH = ("usage: cluster-channel auth\n[-a inetaddr] [-t authtype{{pap/chap}} ] [-u peername] "
                 "[-p peerpasswd] [-h help]")
USAGE_CC_ECHO = ("usage: cluster-channel echo\n[-z zone] {{eg:2, zone}}\n[-s sessionid] {{eg:2, sessionid}}\n"
                 "[-t interval] {{eg:3000. 3second}}\n[-f fails] {{eg:10}}\n[-h help]\n")
USAGE_CC_CLEAN = "usage: cluster-channel clean\n[-z zone]  [-h help]"
USAGE_CC_DISPLAY = "usage: display channel-channel [-z zone ]  [-h help]"

DISPLAY = "display cluster-channel -z {zone}"


def channels(output):
    """The channel dumps of display cluster-channel (one manager): a list of
    line lists, or None when the output is not of its shape."""
    if output == shown():
        return []
    size = re.match(r"  ClusterChannelSize : (\d+)\r\n", output)
    tail = EQUALS + "\r\n" + END
    if not size or not output.endswith(tail):
        return None
    lines = output[size.end(): -len(tail)].split("\r\n")[:-1]
    dumps = []
    for line in lines:
        if line.startswith("       State:"):
            dumps.append([])
        if not dumps or not line.startswith("       "):
            return None
        dumps[-1].append(line)
    return dumps if len(dumps) == int(size.group(1)) else None


def channel_is(state, peer):
    def check(output, values):
        dumps = channels(output)
        if not dumps or len(dumps) != 1:
            return "not one channel"
        lines = dumps[0]
        wanted = ["       State:" + state, "       PeerIPAddr:" + peer.format(**values),
                  "       authtype:chap", "       peername:node", "       peerpasswd:********",
                  "       sessionid:" + values.get("sid", "")]
        missing = [w for w in wanted if w not in lines]
        return "missing %r" % missing if missing else None
    return check


def wait_channel(state):
    def step(session, failures, values):
        got = poll(session, DISPLAY.format(**values), lambda out: "       State:%s\r\n" % state in out)
        failures.check("cluster-channel", "display until " + state, got,
                       lambda out: channel_is(state, "127.0.0.2:{c2}")(out, values), 0)
    return step


def learn_session(session, failures, values):
    got = poll(session, DISPLAY.format(**values), lambda out: "       State:Connected\r\n" in out)
    values["sid"] = field(got, r"       sessionid:(\d+)\r\n") or "0"
    failures.check("cluster-channel", DISPLAY, got, lambda out: channel_is("Connected", "127.0.0.2:{c2}")(out, values), 0)


def transports_shown(output, values):
    """display transport: one zone whose one connected transport is the
    channel, the separator after it."""
    head = shown("1 zones\n", "1 transports\n", "  ClusterChannelSize : 1")[: -len(END)]
    if not output.startswith(head) or not output.endswith(EQUALS + "\r\n" + END):
        return "not one zone with one transport"
    return None if "       PeerIPAddr:127.0.0.2:" in output else "not the channel to node 2"


def count_is(n):
    def check(output, values):
        dumps = channels(output)
        return None if dumps is not None and len(dumps) == n else "want %d channels" % n
    return check


ADD_NODE3 = "cluster-channel add -l 127.0.0.1:{c1} -a 127.0.0.3:{c3} -p 0.0.3.0 -z {zone} -u node -w not-shown -t chap"

CHANNEL = [
    ("display transport", transports_shown),
    ("display transport-manager", ["1 zones\n", "0 transports\n"]),
    ("cluster-channel disconnect -z {zone} -s {sid}", ["ok"]),
]
CHANNEL_DOWN = [
    ("cluster-channel connect -z {zone} -s {sid}", ["ok"]),
]
CHANNEL_UP = [
    ("cluster-channel connect -z {zone}", ["failure !"]),
    ("cluster-channel disconnect -z {zone} -s 9999", ["failure !"]),
    ("cluster-channel disconnect -s {sid}", ["zone format error"]),
    ("cluster-channel connect -z 9.9.9.0 -s {sid}", ["can not find service"]),
    ("cluster-channel echo -z {zone} -s {sid} -t 3000 -f 10", ["ok!"]),
    ("cluster-channel echo -z {zone} -s 9999 -t 3000 -f 10", ["ok!"]),
    ("cluster-channel echo -z 1.2 -s {sid}", ["zone format error"]),
    ("cluster-channel remove -z {zone} -s 9999", ["remove peer channel ok"]),
    ("cluster-channel remove -s 9999", ["zone format error"]),
    ("cluster-channel auth -z {zone} -a 127.0.0.2:{c2} -t pap -u node1 -p not-shown", []),
    ("cluster-channel auth -z {zone} -a 127.0.0.9:{c2} -t pap -u node1 -p not-shown", ["no cluster manager for the address"]),
    ("cluster-channel auth -z 9.9.9.0 -a 127.0.0.2:{c2}", ["can not find service"]),
    ("cluster-channel add -z 1.2", ["localnodeaddr failure ! 1.2\n"]),
    ("cluster-channel add -z {zone}", ["peernodeaddr failure ! \n"]),
    ("cluster-channel add -z {zone} -p 7", ["peernodeaddr failure ! 7\n"]),
    ("cluster-channel add -l 127.0.0.1:{free} -a 127.0.0.3:{c3} -p 0.0.3.0 -z {zone} -u node -w x -t chap", ["failure !"]),
    ("cluster-channel add -l 127.0.0.1:{c1} -a 127.0.0.1:{c1} -p 0.0.3.0 -z {zone} -u node -w x -t chap", ["failure !"]),
    ("cluster-channel add -l 127.0.0.1:{c1} -a 127.0.0.3:{c3} -p 0.0.3.0 -z 9.9.9.0", ["can not find service"]),
    (ADD_NODE3, ["ok"]),
    (DISPLAY, count_is(2)),
    ("cluster-channel remove -z {zone} -l 127.0.0.1:{c1} -p 127.0.0.3:{c3}", ["ok"]),
    (DISPLAY, count_is(1)),
    (ADD_NODE3 + " -h", [USAGE_CC_ADD]),
    ("cluster-channel remove -z {zone} -s {sid} -h", [USAGE_CC_REMOVE]),
    ("cluster-channel connect -z {zone} -h -s {sid}", [USAGE_CC_CONNECT]),
    ("cluster-channel disconnect --help -z {zone} -s {sid}", [USAGE_CC_DISCONNECT]),
    ("cluster-channel auth -z {zone} -p not-shown -h", [USAGE_CC_AUTH]),
    ("cluster-channel echo -z {zone} -s {sid} -t 1 -h", [USAGE_CC_ECHO]),
    ("cluster-channel clean -z {zone} -h", [USAGE_CC_CLEAN]),
    ("display cluster-channel -z {zone} -h", [USAGE_CC_DISPLAY]),
    ("display cluster-channel -z 1.2.3", ["localzone failure ! 1.2.3\n"]),
    ("display cluster-channel -z 9.9.9.0", ["can not find service"]),
    ("cluster-channel clean -z 1.2", ["zone format error"]),
    ("cluster-channel clean -z 9.9.9.0", ["can not find service"]),
    ("cluster-channel clean -z {zone}", []),
    (DISPLAY, []),
    ("cluster-channel remove -z {zone} -s {sid}", ["remove peer channel ok"]),
    ("cluster-channel load", []),
]


# ------------------------------------------------------------ zones, nodes, links, topology, applications

ZONE_LINES = ["\t    heatbeat:{beat}(ms)", "\t    datacenterid:{dc}", "\t    clusterid:{cl}", "\t    nodeid:{nd}",
              "\t    nodes:{nodes}", "\t    links:{links}", "-" * 41 + "\n"]


def zones_are(*zones):
    """display zones: the count, then each zone's lines, in this order."""
    lines = ["count:%d" % len(zones)]
    for beat, dc, cl, nd, nodes, links in zones:
        lines += [z.format(beat=beat, dc=dc, cl=cl, nd=nd, nodes=nodes, links=links) for z in ZONE_LINES]
    return lines


def lines_in(*wanted, **kw):
    """The output ends the command and holds every wanted line."""
    def check(output, values):
        if not output.endswith(END):
            return "not ended"
        body = output[: -len(END)].split("\r\n")
        missing = [w.format(**values) for w in wanted if w.format(**values) not in body]
        if missing:
            return "missing lines %r" % missing
        first = kw.get("first")
        if first and body[0] != first:
            return "first line %r, want %r" % (body[0], first)
        return None
    return check


def link_lines(f, t, cost):
    def end(name, node):
        return ["   %s:" % name] + ["\t    " + line for line in
                                        ("Jno:0", "ServiceNo:0", "TNo:0", "ClusterId:1", "DataCenterId:1", "NodeId:%d" % node)]
    return end("From", f) + end("To", t) + ["   Cost:%d" % cost]


def links_are(*links):
    """display links: the size, each link (in any order) numbered, "ok"."""
    def check(output, values):
        msgs = output[: -len(END)].split("\r\n")[:-1] if output.endswith(END) else None
        if not msgs or msgs[0] != "total size:%d" % len(links) or msgs[-1] != "ok":
            return "not %d links and ok" % len(links)
        blocks = msgs[1:-1]
        got = []
        for i in range(len(links)):
            block = blocks[i * 16:(i + 1) * 16]
            if not block or block[0] != str(i):
                return "link %d not numbered" % i
            got.append(block[1:])
        want = [link_lines(*link) for link in links]
        return None if sorted(got) == sorted(want) and len(blocks) == 16 * len(links) else "want links %r" % (links,)
    return check


def dump_is(*pairs):
    def check(output, values):
        got = sorted(output[: -len(END)].split("\r\n")[:-1]) if output.endswith(END) else None
        want = sorted("  from:%s--------to:%s" % pair for pair in pairs)
        return None if got == want else "want %r" % want
    return check


def nodedb_is(frequency, fails):
    def check(output, values):
        head = output.split("\r\n")[:4]
        want = ["frequency:%d(ms)" % frequency, "", "fails:%d(ms)" % fails, ""]
        return None if head == want and output.endswith(END) else "want %r" % want
    return check


USAGE_NODE_ADD = "usage: node add [-z zone]  [-a peeraddr] [-d dataserver] [-n nodeaddr] [-h help]"
USAGE_NODES = "usage: display nodes [-z zone] [-h help]"
USAGE_HEARTBEAT = "usage: node heartbeat [-t timeout] [-z zone] [-h help]"
USAGE_TOP = "usage: display topology [-z zone] [-h help]"
USAGE_NODE_APPS = "usage: display node apps [-z zone] [-h help]"
BAD = "zone address is bad, failure !"
NO_APPS = '{{\n   "apps" : null\n}}\n'

OWN_ZONE = ("4000", 100, 200, 2000, "{ownnodes}", 0)

ZONES = [
    ("zone create -z 1.1.2.0", ["ok"]),
    ("zone create -z 1.1.2.0", ["ok"]),
    ("zone create -z 1.1.2", [BAD]),
    ("zone create -h -z 1.1.3.0", ["usage: zone create [-z zone] [-h help]"]),
    ("zone destroy --help", ["usage: zone destroy [-z zone] [-h help]"]),
    ("zone destroy -z 1.1", [BAD]),
    ("zone destroy -z 9.9.9.0", ["ok"]),
    ("zone destroy -z 1.1.7.0", ["failure !"]),
    # The own node's zone stays: it carries this very session's commands.
    ("zone destroy -z {zone}", ["failure !"]),
    # A new zone's database holds its own node.
    ("display zones -h", zones_are(("4000", 1, 1, 2, 1, 0), OWN_ZONE)),
]

NODES = [
    ("node add -z {zone} -n 100.200.2001.0 -a 10.0.0.2:24445 -d 10.0.0.2:44446", ["ok"]),
    ("node add -z {zone} -n 100.200.2001.0 -a 10.0.0.2:24445 -d 10.0.0.2:44446", ["failure !"]),
    ("display nodes -z {zone}", lines_in("\tPublic IP Address:10.0.0.2:24445", "\tData Address:10.0.0.2:44446",
                                         "\tNodeId:2001", "-" * 42)),
    ("node add -z 1.2.3 -n 1.1", [BAD]),
    ("node add -z {zone} -n 1.2", [BAD]),
    ("node add -z 9.9.9.0 -n 1.1.1.0", ["no service failure !"]),
    ("node add -z {zone} -n 1.1.1.0 -h", [USAGE_NODE_ADD]),
    ("node remove -z {zone} --nodeaddress 100.200.2001.0", ["ok"]),
    ("node remove -z {zone} -n 100.200.2001.0", ["failure !"]),
    ("node remove -z 1.2 -n 1.2", [BAD]),
    ("node remove -z 1.2 -n 1.1.1.0", [BAD]),
    ("node remove -z 9.9.9.0 -n 1.1.1.0", ["no service, failure !"]),
    ("display nodes -z 1.2", ["zone format error"]),
    ("display nodes -z 9.9.9.0", ["can not find service"]),
    ("display nodedb -z 9.9.9.0", ["can not find service"]),
    ("display nodedb -z 1.1.2.0", nodedb_is(4000, 5)),
    ("node timer -z 1.1.2.0 -t 500", ["ok"]),
    ("display nodedb -z 1.1.2.0", nodedb_is(1000, 5)),
    ("node timeout -z 1.1.2.0 -t 500 -f 3", ["ok"]),
    ("display nodedb -z 1.1.2.0", nodedb_is(1000, 3)),
    ("node timeout -z 1.1.2.0 -t 0 -f 3", ["ok"]),
    ("display nodedb -z 1.1.2.0", nodedb_is(0, 3)),
    ("node timer -z 1.1.1 -t 500", ["localnode failure ! 1.1.1\n"]),
    ("node timeout -z 9.9.9.0 -t 500", ["no service, failure !"]),
    ("node clean -z 1.1.1", ["localnode failure ! 1.1.1\n"]),
    ("node clean -z 9.9.9.0", ["no service, failure !"]),
    ("node clean -z 1.1.2.0", ["ok!"]),
    ("display nodes -z 1.1.2.0", ["NO Node!"]),
    # An option it does not know prints the usage; the command goes on.
    ("display nodes -x -z 1.1.2.0", [USAGE_NODES, "NO Node!"]),
    ("node heartbeat -t 2500 -z {zone}", ["ok"]),
    ("node heartbeat -t 2500 -z 9.9.9.0", ["can not find zone"]),
    ("node heartbeat -q -t 1 -z 9.9.9.0", [USAGE_HEARTBEAT, "can not find zone"]),
    ("display zones", zones_are(("4000", 1, 1, 2, 0, 0), ("2500",) + OWN_ZONE[1:])),
    ("node heartbeat -t 4000 -z {zone}", ["ok"]),
    ("display nodeservice -z x -h", []),
    ("display localnodes -h", lines_in("0", first="NodeSize :2")),
    ("node load", []),
]

LINKS = [
    ("link add -z 1.1.2.0 -f 1.1.2.0 -t 1.1.3.0 -c 10", ["ok"]),
    ("link add -z 1.1.2.0 -f 1.1.2.0 -t 1.1.3.0 -c 10", ["failure !"]),
    ("link add -z 1.1.2.0 -f 1.1.3.0 -t 1.1.4.0", ["ok"]),
    ("link add -z 1.1.2 -t 1 -f 2", ["localzone failure ! 1.1.2\n"]),
    ("link add -z 1.1.2.0 -t 1.3 -f 2", ["node_to failure ! 1.3\n"]),
    ("link add -z 1.1.2.0 -t 1.1.3.0 -f x", ["node_from failure ! x\n"]),
    ("link add -z 9.9.9.0 -t 1.1.3.0 -f 1.1.2.0", ["failure !"]),
    ("display links -z 1.1.2.0", links_are((2, 3, 10), (3, 4, 0))),
    ("link dump -z 1.1.2.0", dump_is(("1.1.2.0", "1.1.3.0"), ("1.1.3.0", "1.1.4.0"))),
    ("display local-links -z 1.1.2.0", ["total size:0", "ok"]),
    ("display links -z 1.2", ["localzone failure ! 1.2\n"]),
    ("display local-links -z 9.9.9.0", ["can not find service"]),
    ("link dump -z 9.9.9.0", ["can not find service"]),
    ("link remove -z 1.1.2.0 -f 1.1.3.0 -t 1.1.4.0", ["ok"]),
    ("link remove -z 1.1.2.0 -f 1.1.3.0 -t 1.1.4.0", ["failure !"]),
    ("link remove -z 1 -f 2 -t x", ["node_to failure ! x\n"]),
    ("link remove -z 1 -f 2 -t 1.1.3.0", ["node_from failure ! 2\n"]),
    ("link remove -z 1.1 -f 1.1.2.0 -t 1.1.3.0", ["localnode failure ! 1.1\n"]),
    ("link remove -z 9.9.9.0 -f 1.1.2.0 -t 1.1.3.0", ["no service, failure !"]),
    ("link clean -x -z 1.1.2.0", []),
    ("display links -z 1.1.2.0", ["total size:0", "ok"]),
    ("link dump -z 1.1.2.0", []),
    ("link clean -z 9.9.9.0", ["can not find service"]),
    ("link sync param -t 0 -z {zone}", ["sync timer set 0 second\n", "ok"]),
    ("link sync param -t 5 -z {zone} -h", ["usage: link sync param \n[-t frequency[second] \n[-z zone \n[-h help]\n"]),
    ("link sync start -x -z {zone}", ["usage: link sync start \n"]),
    ("link sync stop -z 9.9.9.0", ["can not find zone"]),
    ("link sync stop -q", ["usage: link sync stop [-z zone] [-h help] \n"]),
    ("link sync start -z {zone}", ["ok"]),
    ("link sync stop -z {zone}", ["ok"]),
    ("link load", []),
]

TOPOLOGY = [
    ("node add -z 1.1.2.0 -n 1.1.2.0", ["ok"]),
    ("node add -z 1.1.2.0 -n 1.1.3.0", ["ok"]),
    ("node add -z 1.1.2.0 -n 1.1.4.0", ["ok"]),
    ("node add -z 1.1.2.0 -n 1.1.5.0", ["ok"]),
    ("link add -z 1.1.2.0 -f 1.1.2.0 -t 1.1.3.0 -c 1", ["ok"]),
    ("link add -z 1.1.2.0 -f 1.1.3.0 -t 1.1.4.0 -c 1", ["ok"]),
    ("topology build -z 1.1.2.0 -t 0", ["ok"]),
    ("topology build -z 1.2 -t 0", ["failure !"]),
    ("topology build -z 9.9.9.0 -t 0", ["failure !"]),
    ("topology build -z 1.1.2.0 -h", ["usage: topology build  [-z zone] [-t timeout] [-h help]"]),
    ("topology findpath -z 1.1.2.0 -f 1.1.2.0 -t 1.1.4.0", ["1/1/2/0/0", "1/1/3/0/0", "1/1/4/0/0", "ok"]),
    ("topology findpath -z 1.1.2.0 -f 1.1.2.0 -t 1.1.5.0", ["failure !"]),
    ("topology findpath -z 1.1 -f 1 -t 1.1", ["node_to failure ! 1.1\n"]),
    ("topology findpath -z 1.1 -f 1 -t 1.1.4.0", ["node_from failure ! 1\n"]),
    ("topology findpath -z 1.1 -f 1.1.2.0 -t 1.1.4.0", ["localzone failure ! 1.1\n"]),
    ("topology findpath -z 9.9.9.0 -f 1.1.2.0 -t 1.1.4.0", ["can not find service"]),
    ("topology findnext -z 1.1.2.0 -f 1.1.2.0 -t 1.1.4.0",
     lines_in("\tNodeId:3", "NextNode information: ",
              first="from:1.1.2.0 --------------------------------to 1.1.4.0")),
    ("topology findnext -z 1.1.2.0 -f 1.1.2.0 -t 1.1.5.0", ["failure !, can not find the path"]),
    ("topology findnext", ["node_to failure ! \n"]),
    ("topology findnext -z 9.9.9.0 -f 1.1.2.0 -t 1.1.4.0", ["can not find service"]),
    ("display topology -z 1.1.2.0", lines_in("------------0-------------", "-" * 27, "ok")),
    ("display topology -z 1.1", [USAGE_TOP]),
    ("display topology -z 9.9.9.0", ["can not find service"]),
    ("display neighbor -z 1.1.2.0", ["count:0\n"]),
    ("display neighbor", ["localzone failure ! \n"]),
    ("display flows -x -z 1", []),
]

APPS = [
    ("display apps -z 1.1.2.0", ["total size:0", NO_APPS, "ok"]),
    ("display apps -z 1.1", ["localzone failure ! 1.1\n"]),
    ("display apps -z 9.9.9.0", ["can not find service"]),
    ("display localapps -z 1", ["total size:0", NO_APPS, "total size:0", NO_APPS, "ok"]),
    ("display zolmnode apps -z 1.1", ["no zone"]),
    ("display zolmnode apps -z 9.9.9.0", ["can not find service"]),
    ("display zolmnode apps -z 1.1.2.0 -h", [USAGE_NODE_APPS]),
    # The output ends once, after the listing.
    ("display zolmnode apps -q -z 1.1.2.0", [USAGE_NODE_APPS, "total size:0", NO_APPS, "ok"]),
    ("display zolmnode apps -z 1.1.9.0", ["can not find service"]),
    ("apps sync param -t 5 -z {zone}", ["sync timer set 5 second\n", "ok"]),
    ("apps sync start -x -z {zone}", ["usage: apps sync start \n"]),
    ("apps sync stop -z 9.9.9.0", ["can not find zone"]),
    ("apps sync start -z {zone}", ["ok"]),
    ("apps sync stop -z {zone}", ["ok"]),
    ("apps sync param -t 0 -z {zone}", ["sync timer set 0 second\n", "ok"]),
    ("zone destroy -z 1.1.2.0", ["ok"]),
    ("display zones", zones_are(OWN_ZONE)),
]

NEIGHBOR = [
    ("display neighbor -z {zone}", lines_in("count:1", "\t\tLocalNode:", "\t\t\tNodeId:1", "\t\tNeighborNode:",
                                            "\t\t\tNodeId:2", "-" * 86)),
]


def findnext_chain(session, failures, values):
    """Once the chain's routes reached node 1: the next hop to node 3 is 2."""
    line = "topology findnext -z {zone} -f {zone} -t 0.0.3.0".format(**values)
    got = poll(session, line, lambda out: "\tNodeId:2\r\n" in out)
    failures.check("findnext", line, got, lambda out: lines_in("\tNodeId:2", "\tDataCenterId:0")(out, values), 0)
    got, _ = session.run("display neighbor -z {zone}".format(**values))
    # The channel by its session id, never by a heap address.
    if not re.search(r"\tChannel:\d+\r\n", got) or "0x" in got:
        failures.check("neighbor", "display neighbor", got, "a channel line with its session id", 0)


def learn_own_nodes(session, failures, values):
    got, _ = session.run("display zones")
    values["ownnodes"] = field(got, r"\t    nodeid:2000\r\n\t    nodes:(\d+)\r\n") or "?"


# ------------------------------------------------------------ system, users, modules, paths, scripts,
# configuration, data service, system database and log (one node of a chain)

import json  # noqa: E402

USAGE_USERADD = "usage: useradd [-u username] [-p password] [-h help]"
USAGE_PASSWD = "usage: passwd [-u username] [-p password] [-h help]"
USAGE_USERDEL = "usage: userdel [-u username] [-h help]"


def new_connection(session, values):
    """Closes the session's connection and connects again: the command line
    serves the next connection once the session ended."""
    session.conn.close()
    session.conn = Telnet(int(values["port"]))
    session.text = ""


def relogin(user, password):
    """Logs in as `user` on a new connection."""
    def step(session, failures, values):
        new_connection(session, values)
        session.login(user, password)
    return step


def login_refused(user, password):
    """On a new connection the login is refused and asked for again."""
    def step(session, failures, values):
        new_connection(session, values)
        session.wait_for("Username: ")
        mark = len(session.text)
        session.conn.send(user + session.conn.eol)
        session.wait_for("Password: ", start=mark)
        mark = len(session.text)
        session.conn.send(password + session.conn.eol)
        at = session.wait_for("Username: ", start=mark)
        if "Access denied" not in session.text[mark:at]:
            failures.check("login", user + "/" + password, session.text[mark:at], "Access denied", 0)
    return step


def own_users(*names):
    return ["\tname:%s\n" % n for n in sorted(names)]


USERS = [
    ("useradd -u bob -p bob-secret-1", ["ok"]),
    ("useradd -u bob", [USAGE_USERADD]),
    ("useradd -p x", [USAGE_USERADD]),
    ("useradd -u bob -p x --help", [USAGE_USERADD]),
    # An option it does not know is skipped.
    ("useradd -u carol -x -p carol-secret", ["ok"]),
    ("useradd --username=dave --password=dave-secret", ["ok"]),
    # A name the 32-byte record cannot keep is refused.
    ("useradd -u " + "n" * 32 + " -p x", ["failure!"]),
    ("display users", own_users("bob", "carol", "dave", "node")),
    ("passwd -u bob", [USAGE_PASSWD]),
    ("passwd -p x", [USAGE_PASSWD]),
    ("passwd -u bob -p bob-secret-2", ["ok"]),
    # An account passwd does not know is made.
    ("passwd -u erin -p erin-secret", ["ok"]),
    ("userdel", [USAGE_USERDEL]),
    ("userdel -h -u carol", [USAGE_USERDEL]),
    ("userdel -u carol", ["ok"]),
    ("userdel --username nobody", ["ok"]),
    ("display users", own_users("bob", "dave", "erin", "node")),
    # The passwords typed stay out of the session's history.
    ("history", no_secret("bob-secret-1", "carol-secret", "dave-secret", "bob-secret-2", "erin-secret")),
    ("enable passwd", ["ok"]),
    ("disable passwd", ["ok"]),
]

USERS_AFTER = [
    ("userdel -u bob", ["ok"]),
    ("userdel -u dave", ["ok"]),
    ("userdel -u erin", ["ok"]),
    ("display users", own_users("node")),
]

PROCESS_MEMBERS = {"bootFlag", "cateGory", "desc", "isApp", "operationState", "origin", "pid", "pno",
                   "processName", "processOperation", "processPath", "restartCout", "sysbootFlags", "title",
                   "processURL", "version"}


def lines_of(output):
    """The lines of an ended output, or None when it did not end."""
    if not output.endswith(END) or not output[: -len(END)].endswith("\r\n"):
        return None
    return output[: -len(END)].split("\r\n")[:-1]


def zolmprocess_shown(output, values):
    if not output.endswith(END):
        return "not ended"
    body = output[: -len(END)]
    head = re.match(r"  TotalprocessSize : (\d+)\r\n", body)
    if not head:
        return "no TotalprocessSize line"
    text = body[head.end():]
    if not text.endswith("\r\n"):
        return "the document is not one message"
    try:
        doc = json.loads(text.replace("\r\n", "\n"))
    except ValueError as error:
        return "not JSON: %s" % error
    count = int(head.group(1))
    procs = doc.get("process")
    if list(doc) != ["process"]:
        return "members %r" % list(doc)
    if count == 0:
        return None if text == '{\r\n   "process" : null\r\n}\r\n\r\n' else "not the styled null document"
    if not isinstance(procs, list) or len(procs) != count:
        return "%d processes announced, %r listed" % (count, procs)
    for proc in procs:
        if set(proc) != PROCESS_MEMBERS:
            return "members %r" % sorted(proc)
    # The members of each object in name order, three blanks deep.
    if '\n      {\n         "bootFlag" : ' not in text.replace("\r\n", "\n"):
        return "not JSON's styled form"
    return None


SYSTEM = [
    ("display shmchannel", ["ok"]),
    ("display shmchannel with words", ["ok"]),
    # The own process's address: its number and service number and the
    # node ids; the manager keeps no public or controller address.
    ("display address", [BLANK, "  ControllerIp : ", "  PiblicIpInfo : PublicIPAddress : / 0",
                         "  CdnId : clusterId :0  dataCentId :0  nodeId :1", "  JsNo : jno :0  serviceNo :1",
                         "  PublicFlag : false", BLANK]),
    # No process has number 1 or the name "systemd".
    ("display setting", [BLANK, "  Processname : ", "  pno : 0", "  resStringParam : ", "  ResIntParam : 0",
                         BLANK]),
    ("display zolmprocess", zolmprocess_shown),
    ("zolm start", ["boot ok"]),
]

MODULE_USAGE = "     zolm module %s [modile_name]\n"


def argc_wrong(verb, count):
    return ["argc %d wrong\n" % count, MODULE_USAGE % verb]


MODULES = [
    ("zolm module", ["ok"]),
    ("zolm module with words", ["ok"]),
    ("display module", ["module count:0\n"]),
    ("zolm module install", argc_wrong("install", 1)),
    ("zolm module install a b", argc_wrong("install", 3)),
    ("zolm module add", argc_wrong("add", 1)),
    ("zolm module remove x y z", argc_wrong("remove", 4)),
    ("zolm module uninstall", argc_wrong("uninstall", 1)),
    # A folder is no module file.
    ("zolm module add {root}", ["add zolm module failure, {root}\n"]),
    ("zolm module install zolmtestmodule", ["install zolm module failure, zolmtestmodule\n"]),
    ("zolm module add {module}", ["add zolm module success, {module}\n"]),
    ("zolm module install zolmtestmodule", ["install zolm module success, zolmtestmodule\n"]),
    ("zolm module install zolmtestmodule", ["install zolm module failure, zolmtestmodule\n"]),
    ("display module", ["module count:1\n", "\t\t:zolmtestmodule\n"]),
    ("zolm module add {module}", ["add zolm module failure, {module}\n"]),
    ("zolm module remove zolmtestmodule", ["remove zolm module failure, zolmtestmodule\n"]),
    ("zolm module remove ../zolmtestmodule", ["remove zolm module failure, ../zolmtestmodule\n"]),
    ("zolm module uninstall zolmtestmodule", ["uninstall zolm module success, zolmtestmodule\n"]),
    ("zolm module uninstall zolmtestmodule", ["uninstall zolm module failure, zolmtestmodule\n"]),
    ("display module", ["module count:0\n"]),
    ("zolm module remove zolmtestmodule", ["remove zolm module success, zolmtestmodule\n"]),
    ("zolm module remove zolmtestmodule", ["remove zolm module failure, zolmtestmodule\n"]),
    ("zolm module install zolmtestmodule", ["install zolm module failure, zolmtestmodule\n"]),
]

# The three path lists: the command that edits one, the display that shows
# it, the display's head and the blanks after a number.
PATH_LISTS = {
    "markext": ("markextpath", "display markext path", "Module Path : %d", "%d:          %s\n",
                "usage: markextpath [-a addpath] [-r removepath] [-h help]"),
    "python": ("pythonpath", "display python path", "MoxLang Python lib Path : %d", "%d:           %s\n",
               "usage: xmlpythonpath [-a addpath] [-r removepath] [-h help]"),
    "moxlang": ("moxlangpath", "display moxlang path", "MoxLang Include Path : %d", "%d:           %s\n",
                "usage: xmlinclude [-a addpath] [-r removepath] [-h help]"),
}


def path_display(kind, paths):
    _, _, head, line, _ = PATH_LISTS[kind]
    return shown(head % len(paths), *[line % (i, p) for i, p in enumerate(paths)])


def path_table(kind):
    """Adds a folder (twice: one entry), shows it, removes it; add and remove
    on one line; the usage texts."""
    edit, display, head, _, usage = PATH_LISTS[kind]

    def step(session, failures, values):
        got, _ = session.run(display)
        base = re.findall(r"\d+: +(.*)\r\n\r\n", got)
        if got != path_display(kind, base):
            failures.check(kind, display, got, "the shape of " + display, 0)
            return
        folder = "/tmp/zolm-cli-" + kind
        cases = [
            (edit, shown(usage)),
            (edit + " -x", shown(usage)),
            (edit + " -a " + folder + " -h", shown(usage)),
            (edit + " -a " + folder, shown("ok")),
            (edit + " --add " + folder, shown("ok")),
            (display, path_display(kind, base + [folder])),
            (edit + " -r " + folder, shown("ok")),
            (edit + " -r " + folder, shown("ok")),
            (display, path_display(kind, base)),
            (edit + " -a " + folder + "-2 -r " + folder + "-2", shown("ok")),
            (display, path_display(kind, base)),
        ]
        for line, want in cases:
            got, seconds = session.run(line)
            failures.check(kind, line, got, want, seconds)
    return step


SCRIPTS = [
    ("python", ["usage: python [-f filename] [-s source] [-h help]"]),
    ("python -s x -h", ["usage: python [-f filename] [-s source] [-h help]"]),
    ("moxlang", ["usage: moxlang \n[-f filescripts] [-e funtionname] [-s source] [-h help]"]),
    ("moxlang --exec f --help", ["usage: moxlang \n[-f filescripts] [-e funtionname] [-s source] [-h help]"]),
    # Whatever the runs give: "ok".
    ("python -f {pyfile} -s print(6*7,flush=True)", ["ok"]),
    ("python -f {root}/no-such-file.py", ["ok"]),
    ("moxlang -e no_such_function -f {root}/no-such-page.mlang", ["ok"]),
]

USAGE_CONFIG_ADD = "usage: config add [-k key] [-v value] [-h help]"
USAGE_CONFIG_FIND = "usage: config find [-k key] [-h help]"
USAGE_CONFIG_REMOVE = "usage: config remove [-k key] [-h help]"


def listing(line_re, form, head="total size:%d", must=(), absent=(), count=None):
    """A numbered listing, byte for byte: the head with the number of
    lines, each line numbered from 0 (`form` % (number, fields...), the
    fields read by `line_re`), "ok"; holding every `must` fields and none
    of the `absent` first fields."""
    def check(output, values):
        lines = lines_of(output) or []
        rows = [m.groups() for m in (re.fullmatch(r"   \(\d+\)  " + line_re, line) for line in lines[1:-1]) if m]
        want = shown(head % len(rows), *[form % ((i,) + row) for i, row in enumerate(rows)] + ["ok"])
        if output != want:
            return "not a listing: want %r" % want
        if count is not None and len(rows) != count:
            return "%d lines, want %d" % (len(rows), count)
        for fields in must:
            fields = tuple(f.format(**values) for f in fields)
            if fields not in rows:
                return "no line %r in %r" % (fields, rows)
        for gone in absent:
            if any(row[0] == gone for row in rows):
                return "line of %r still there" % gone
        return None
    return check


KEY_VALUE = (r"key: (.*),   value:(.*)", "   (%d)  key: %s,   value:%s")

CONFIG = [
    ("config add -k cli-key", [USAGE_CONFIG_ADD]),
    ("config add -v 1", [USAGE_CONFIG_ADD]),
    ("config find -k cli-key", ["result:"]),
    ("config add -k cli-key -v 1", ["ok"]),
    ("config add -k cli-key -v 2", ["failure!"]),
    ("config find -k cli-key", ["result:1"]),
    ("config find --key cli-key", ["result:1"]),
    ("config find -k no-such-key", ["result:"]),
    ("config find", [USAGE_CONFIG_FIND]),
    ("config find -k cli-key -h", [USAGE_CONFIG_FIND]),
    ("display config", listing(*KEY_VALUE, must=[("cli-key", "1")])),
    ("config remove", [USAGE_CONFIG_REMOVE]),
    ("config remove -k cli-key", ["ok"]),
    ("config find -k cli-key", ["result:"]),
    ("display config", listing(*KEY_VALUE, absent=["cli-key"])),
]

USAGE_SYSDB_ADD = "usage: sysdb add [-k key] [-v value] [-h help]"
USAGE_SYSDB_REMOVE = "usage: sysdb remove [-k key] [-h help]"
USAGE_SYSDB_FIND = "usage: sysdb lookup [-k key] [-h help]"

SYSDB = [
    ("display sysdb", ["total size:0", "ok"]),
    ("sysdb find -k a", ["result:"]),
    ("sysdb add -k a -v 1", ["ok"]),
    ("sysdb add -k spaced -v \"one two\"", ["ok"]),
    # Written before the lookup: both go through the database's thread.
    ("sysdb find -k a", ["result:1"]),
    ("sysdb find --key=spaced", ["result:one two"]),
    ("sysdb find -k absent", ["result:"]),
    ("sysdb find", [USAGE_SYSDB_FIND]),
    ("sysdb find -k a -h", [USAGE_SYSDB_FIND]),
    ("sysdb add -k a -h", [USAGE_SYSDB_ADD]),
    ("sysdb remove --help", [USAGE_SYSDB_REMOVE]),
    ("display sysdb", listing(*KEY_VALUE, must=[("a", "1"), ("spaced", "one two")], count=2)),
    ("sysdb clean", []),
    ("display sysdb", listing(*KEY_VALUE, must=[("a", "1"), ("spaced", "one two")], count=2)),
    ("sysdb repair", []),
    ("display sysdb", listing(*KEY_VALUE, must=[("a", "1"), ("spaced", "one two")], count=2)),
    ("sysdb find -k a", ["result:1"]),
    ("sysdb add -k b -v 2", ["ok"]),
    ("sysdb remove -k nothere", ["ok"]),
    ("sysdb remove -k b", ["ok"]),
    ("sysdb find -k b", ["result:"]),
    ("sysdb remove -k spaced", ["ok"]),
    ("display sysdb", listing(*KEY_VALUE, must=[("a", "1")], count=1)),
]


def syslog_step(session, failures, values):
    """The raw process's two log texts, once the table holds them."""
    got = poll(session, "display syslog", lambda out: out.startswith("total size:2\r\n"))
    failures.check("syslog", "display syslog", got,
                   lambda out: listing(r"Time: (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}),   Log:(.*)",
                                       "   (%d)  Time: %s,   Log:%s", count=2)(out, values)
                   or (None if sorted(re.findall(r"Log:(.*)\r\n", out)) == ["first log text", "second log text"]
                       else "not the two texts"), 0)


WEBAPI = [
    ("display webserver api", listing(r"apiurl:(.*)", "   (%d)  apiurl:%s", count=3,
                                      must=[("/zolm/v1/cluster",), ("/zolm/v1/zolmconfig",), ("/zolm/v1/zolmprocess",)])),
    ("display webserver api -x", listing(r"apiurl:(.*)", "   (%d)  apiurl:%s", count=3)),
]

FORWARDERS = [("zolm-p2p", "data p2p forwarding"), ("zolm-default", "data default forwarding"),
              ("zolm-direct", "data direct forwarding"), ("zolm-router", "data router forwarding")]
USAGE_FWD_TABLE = "usage: display data-fwd-table \n[-z zone] {{eg:zone string}}\n[-h help]\n"
USAGE_FWD_SELECT = "usage: data-fwd-table select \n[-n fwdname] {{eg:p2p fwd}}\n[-h help]\n"


def fwd_table(current):
    """display data-fwd-table, byte for byte: the four forwarders numbered
    in the table's order, then the current one."""
    def check(output, values):
        names = re.findall(r"\d+:\t100  (\S+)   ", output)
        desc = dict(FORWARDERS)
        if sorted(names) != sorted(desc):
            return "forwarders %r" % names
        rows = ["%d:\t100  %s   %s \n" % (i, n, desc[n]) for i, n in enumerate(names)]
        want = shown("Data Forwarding Table : 4", "\tpri    name    desc \n", *rows + ["Current:%s\n" % current])
        return None if output == want else "want %r" % want
    return check


def selected(name, desc):
    return ["Priority:100  FwdName:%s   FwdDesc:%s \n" % (name, desc)]


USAGE_DATA_START = "usage: data listen\n[-a address] {{eg:127.0.0.1:32221}}\n[-z zone] {{eg:1.1.1.1}}\n[-h help]\n"
USAGE_DATA_STOP = "usage: data stop\n[-z zone] {{eg:1.1.1.1}}\n[-h help]\n"
USAGE_DISCOVERY_START = ("usage: discovery start [-a address] [-p port] [-i interval]  [-z zolmaddr] "
                         "[-l listenaddr] [-h help]")
USAGE_DISCOVERY_STOP = "usage: discovery stop [-z zone] [-a mcastaddr] [-p mcastport] [-h help]"
DASHES33 = "-" * 33 + "\n"


def dataservice_is(state):
    def check(output, values):
        lines = lines_of(output)
        if not lines or lines[-2:] != [DASHES33[:-1], ""] or lines.count(DASHES33[:-1]) != 1:
            return "not one zone's lines and the dashes"
        return None if "\tstate:%s" % state in lines else "no \\tstate:%s line" % state
    return check


DATA = [
    ("display data-fwd-table -z {zone}", fwd_table("zolm-p2p")),
    ("display data-fwd-table -z 1.2", ["zone format error"]),
    ("display data-fwd-table", ["zone format error"]),
    ("display data-fwd-table -z 9.9.9.0", ["can not find service"]),
    ("display data-fwd-table -z {zone} -h", [USAGE_FWD_TABLE]),
    ("data-fwd-table select -z {zone} -n zolm-router", selected("zolm-router", "data router forwarding")),
    ("data-fwd-table select --zone={zone} --name=no-such", selected("zolm-router", "data router forwarding")),
    ("display data-fwd-table --zone {zone}", fwd_table("zolm-router")),
    ("data-fwd-table select -z 1.2 -n zolm-p2p", [USAGE_FWD_SELECT]),
    ("data-fwd-table select -z 9.9.9.0 -n zolm-p2p", [USAGE_FWD_SELECT]),
    ("data-fwd-table select -z {zone} -n zolm-p2p", selected("zolm-p2p", "data p2p forwarding")),
    ("data-fwd ping -a 9.9.9.0 -h", ["usage: datafwd ping [-a zolmaddr ] [-s datasize ] [-h help]"]),
    ("display fwd-channel", []),
    ("display fwd-channel -z x", []),
    ("display dataservice", dataservice_is("Start")),
    ("data start -z 1.1.1 -a 127.0.0.1:{dport}", ["zone format!"]),
    ("data start -a 127.0.0.1:{dport}", ["zone format!"]),
    ("data start -z {zone} -a 127.0.0.1", [USAGE_DATA_START]),
    ("data start -z 9.9.9.0 -a 127.0.0.1:{dport}", [USAGE_DATA_START]),
    ("data start -z {zone} -a {dip}:{dport} -h", [USAGE_DATA_START]),
    ("data stop -z 1.1", ["zone format!"]),
    ("data stop -z 9.9.9.0", [USAGE_DATA_STOP]),
    ("data stop --help", [USAGE_DATA_STOP]),
    ("data stop -z {zone}", ["stop listen ok"]),
    ("display dataservice", dataservice_is("Stop")),
    # An address of no interface of this machine cannot be bound.
    ("data start -z {zone} -a 192.0.2.1:{dport}", ["listen failure !"]),
    ("data start -z {zone} --address={dip}:{dport}", ["listen ok"]),
    ("display dataservice", dataservice_is("Start")),
    ("discovery start -h", [USAGE_DISCOVERY_START]),
    ("discovery stop -z {zone} --help", [USAGE_DISCOVERY_STOP]),
    ("discovery stop -z 1.1 -a 239.255.42.99 -p 16016", ["zone failure !"]),
    ("discovery stop -z 9.9.9.0 -a 239.255.42.99 -p 16016", ["zone failure !"]),
    # A group that was never started.
    ("discovery stop -z {zone} -a 239.255.42.98 -p 16016", ["ok"]),
    ("discovery start -z {zone} -a 239.255.42.99 -p 16016 -i 1000 --listenaddr 127.0.0.1:0", ["ok"]),
    ("discovery stop -z {zone} --mcastaddr 239.255.42.99 --mcastport 16016", ["ok"]),
    ("discovery start -z {zone} -a 239.255.42.99 -p x -i 1000", ["ok"]),
    ("discovery stop -z {zone} -a 239.255.42.99 -p 0", ["ok"]),
]


def shutdown(line):
    """The reply comes at once; then the service ends the session."""
    def step(session, failures, values):
        mark = len(session.text)
        session.conn.send(line + session.conn.eol)
        echo = session.wait_for(line + "\r\n", 20, mark) + len(line) + 2
        end = session.wait_for(END, 20, echo) + len(END)
        failures.check("shutdown", line, session.text[echo:end], shown("ok"), 0)
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                session.text += session.conn.read(0.2)
            failures.check("shutdown", line, "the session stays", "the service ends", 0)
        except (EOFError, OSError):
            pass
    return step


PYTHON_OFF = [
    ("python -s print(6*7,flush=True)", ["ok"]),
    ("moxlang -s x", ["ok"]),
]


def registered(session, failures, values):
    """Waits until the service's own commands are in the command line: a
    login can come before its process registered them, and a session takes
    in new commands when it has been idle for 5 s."""
    deadline = time.monotonic() + 90
    while True:
        got, _ = session.run("display shmchannel")
        if got == shown("ok") or time.monotonic() > deadline:
            break
        time.sleep(6)
    failures.check("registered", "display shmchannel", got, shown("ok"), 0)


def tables(values):
    suite = values["suite"]
    if suite in ("single", "routing", "pythonoff"):
        yield registered
    if suite == "single":
        yield ("appserver create", APPSERVER_CREATE)
        yield file_kept
        yield live_kept
        yield learn_server_ids
        yield ("appserver by id", APPSERVER_BY_ID)
        yield ("cluster-server", CLUSTER_SERVER)
        yield ("transport", TRANSPORT)
    elif suite == "routing":
        yield learn_own_nodes
        yield ("zones", ZONES)
        yield ("nodes", NODES)
        yield ("links", LINKS)
        yield ("topology", TOPOLOGY)
        yield ("apps", APPS)
    elif suite == "chain3":
        yield findnext_chain
        yield ("neighbor", NEIGHBOR)
    elif suite == "ssh":
        yield ("ssh", SSH)
    elif suite == "system":
        yield ("users", USERS)
        yield login_refused("bob", "bob-secret-1")
        yield relogin("bob", "bob-secret-2")
        yield ("system", SYSTEM)
        yield relogin("node", "cluster-secret")
        yield ("users", USERS_AFTER)
        yield login_refused("bob", "bob-secret-2")
        yield relogin("node", "cluster-secret")
        yield ("modules", MODULES)
        for kind in ("markext", "python", "moxlang"):
            yield path_table(kind)
        yield ("scripts", SCRIPTS)
        yield ("config", CONFIG)
        yield ("sysdb", SYSDB)
        yield syslog_step
        yield ("webserver api", WEBAPI)
        yield ("data", DATA)
        yield shutdown("zolm shutdown")
    elif suite == "pythonoff":
        yield ("python off", PYTHON_OFF)
        yield shutdown("zolm stop")
    elif suite == "chain":
        yield learn_session
        yield ("cluster-channel", CHANNEL)
        yield wait_channel("Disconnect")
        yield ("cluster-channel", CHANNEL_DOWN)
        yield wait_channel("Connected")
        yield ("cluster-channel", CHANNEL_UP)


if __name__ == "__main__":
    sys.exit(main(tables))
