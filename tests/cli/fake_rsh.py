#!/usr/bin/python3
"""Stands in for the remote shell: records its arguments and runs the test
server on this machine in place of the command it was asked to run on the
far host.  Called as: fake_rsh.py host [-l user] /etc/rmt"""
import json
import os
import sys

log = os.environ.get("REMOTE_TEST_LOG")
if log:
    with open(log, "a") as f:
        f.write("ARGV " + json.dumps(sys.argv) + "\n")
server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "remote_server.py")
os.execv(sys.executable, [sys.executable, server])
