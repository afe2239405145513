"""The throwaway certificate of the loopback TLS stand-ins (SMTP, HTTPS).

Self-signed, CA:TRUE, valid for localhost, 127.0.0.1 and 127.0.0.2, made
with openssl on first use in the given directory and shared by every
stand-in pointed at that directory.
"""
import os
import subprocess


def ensure_cert(cert_dir):
    cert = os.path.join(cert_dir, "cert.pem")
    key = os.path.join(cert_dir, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        os.makedirs(cert_dir, exist_ok=True)
        tmp_cert, tmp_key = cert + ".tmp%d" % os.getpid(), key + ".tmp%d" % os.getpid()
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", tmp_key, "-out", tmp_cert, "-days", "3",
             "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp_key, key)
        os.replace(tmp_cert, cert)
    return cert, key
