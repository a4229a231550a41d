"""The interoperability table against Ceph's radosgw (Debian's ceph 16.2): a
one-node cluster with a memstore OSD, started once for the module."""

import contextlib
import unittest

import interop_table
from radosgw_service import Radosgw
from refusing_proxy import RefusingProxy


class RadosgwTest(interop_table.ServerInteropCase):

    @classmethod
    def start_server(cls):
        return Radosgw().start()

    @contextlib.contextmanager
    def ranged_copy_endpoint(self):
        # radosgw's limit of one request (rgw max put size) does not apply to
        # CopyObject: a proxy refuses the single copy as S3 does above 5 GiB.
        with RefusingProxy(("127.0.0.1", self.server.port)) as proxy:
            yield proxy.endpoint
        self.assertEqual(proxy.refused, 1)

    def check_ranged_copy(self, key, run):
        if "%" not in key and "+" not in key:
            return super().check_ranged_copy(key, run)
        # radosgw's shortfall: it decodes the source of UploadPartCopy twice,
        # so a key with "%" or "+" names another object (NoSuchKey; a text
        # that is no escape once decoded, such as "%+", aborts radosgw
        # itself). Its CopyObject decodes once, as S3 does. The failed copy is
        # aborted.
        self.assertEqual(run.status, 1, run.err)
        self.assertIn("NoSuchKey", run.messages[-1][1])
        self.assertNotIn(key, self.keys("interop-dst"))
        return False

    def check_resumed_upload(self, key, run, sent, left, old):
        if " " not in key:
            return super().check_resumed_upload(key, run, sent, left, old)
        # radosgw's shortfall: asked for encoding-type=url, ListMultipartUploads
        # encodes the keys ("resume/big%20file.bin") but leaves EncodingType
        # out of the reply, so the keys read are not the key asked for. The
        # killed upload is then not found: its record here is dropped, the
        # run starts afresh, and the old upload is left as another client's
        # (bucket uploads --abort removes it).
        self.assertFalse(any(m.startswith("resumed") for _, m in run.messages), run.err)
        self.assertEqual(sent, [1, 2, 3, 4, 5])
        self.assertEqual(left, [old])
        self.s3.abort_multipart_upload(Bucket="interop", Key=key, UploadId=old)
        return False


if __name__ == "__main__":
    unittest.main()
