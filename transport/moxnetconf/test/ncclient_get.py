# One NETCONF get with ncclient against the test's server on 127.0.0.1:<port>
# (login admin/secret); prints "state=<text>" of the reply.
import sys

from ncclient import manager

with manager.connect(host="127.0.0.1", port=int(sys.argv[1]), username="admin", password="secret",
                     hostkey_verify=False, allow_agent=False, look_for_keys=False, timeout=30) as m:
    reply = m.get()
    state = reply.data_ele.find(".//{urn:zolm:test}state")
    print("state=%s" % (state.text if state is not None else "missing"))
