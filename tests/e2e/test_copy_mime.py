"""copy and sync --mime: the content types of what they upload and copy on the service."""

import os
import unittest

import harness

# A site tree: each file with the type --mime auto gives it.
TREE = {
    "index.html": "text/html",
    "css/main.css": "text/css",
    "img/logo.png": "image/png",
    "data/blob.lumoext": "application/octet-stream",
    "LICENSE": "application/octet-stream",
}
OCTET = "application/octet-stream"


class CopyMimeTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("site")
        self.service.create_bucket("mirror")
        self.work = os.path.join(self.home.root, "work")
        for rel in TREE:
            path = os.path.join(self.work, "tree", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rel.encode())

    def types(self, bucket, prefix=""):
        """{key relative to prefix: Content-Type} of every object under prefix."""
        listed = self.s3.list_objects(Bucket=bucket, Prefix=prefix).get("Contents", [])
        return {o["Key"][len(prefix):]: self.s3.head_object(Bucket=bucket, Key=o["Key"])
                ["ContentType"] for o in listed}

    def run_ok(self, *args, env=None):
        r = self.run_cli(*args, cwd=self.work, env=env)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def test_copy_of_a_tree(self):
        cases = [
            ([], {rel: OCTET for rel in TREE}),
            (["--mime", ""], {rel: OCTET for rel in TREE}),
            (["--mime", "auto"], TREE),
            (["--mime", "text/plain; charset=utf-8"],
             {rel: "text/plain; charset=utf-8" for rel in TREE}),
        ]
        for flags, want in cases:
            self.service.reset(wipe=True)
            self.service.create_bucket("site")
            self.run_ok("copy", "--recursive", "--force", *flags, "tree", "lumo://site")
            self.assertEqual(self.types("site"), want, flags)

    def test_single_file_and_copy_on_the_service(self):
        self.run_ok("copy", "--mime", "auto", "tree/index.html", "lumo://site/page.html")
        self.run_ok("copy", "tree/img/logo.png", "lumo://site/logo.png")
        self.assertEqual(self.types("site"), {"page.html": "text/html", "logo.png": OCTET})
        # On the service the destination key decides; without the flag the
        # copy keeps the source's type, as S3 does.
        self.run_ok("copy", "--mime", "auto", "lumo://site/logo.png", "lumo://mirror/logo.png")
        self.run_ok("copy", "--mime", "auto", "lumo://site/page.html", "lumo://mirror/page.css")
        self.run_ok("copy", "lumo://site/page.html", "lumo://mirror/plain.html")
        self.assertEqual(self.types("mirror"), {"logo.png": "image/png", "page.css": "text/css",
                                                "plain.html": "text/html"})
        # A new type keeps the source's other headers and metadata.
        self.s3.put_object(Bucket="site", Key="report", Body=b"r", CacheControl="max-age=60",
                           ContentLanguage="de", Metadata={"owner": "ann"})
        self.run_ok("copy", "--mime", "text/csv", "lumo://site/report", "lumo://mirror/r.csv")
        head = self.s3.head_object(Bucket="mirror", Key="r.csv")
        self.assertEqual((head["ContentType"], head.get("CacheControl"),
                          head.get("ContentLanguage"), head["Metadata"]),
                         ("text/csv", "max-age=60", "de", {"owner": "ann"}))
        # A whole bucket.
        self.service.reset(wipe=True)
        self.service.create_bucket("site")
        self.service.create_bucket("mirror")
        self.run_ok("copy", "--recursive", "tree", "lumo://site")
        self.run_ok("copy", "--mime", "auto", "lumo://site", "lumo://mirror")
        self.assertEqual(self.types("mirror"), TREE)

    def test_sync_both_ways_on_the_service(self):
        self.run_ok("sync", "--mime", "auto", "tree", "lumo://site/www/")
        self.assertEqual(self.types("site", "www/"), TREE)
        self.run_ok("sync", "--mime", "image/webp", "lumo://site/www/", "lumo://mirror/www/")
        self.assertEqual(self.types("mirror", "www/"), {rel: "image/webp" for rel in TREE})
        self.run_ok("sync", "tree", "lumo://site/plain/")
        self.assertEqual(self.types("site", "plain/"), {rel: OCTET for rel in TREE})
        self.run_ok("sync", "lumo://site/www/", "lumo://mirror/kept/")
        self.assertEqual(self.types("mirror", "kept/"), TREE)

    def test_multipart_upload_and_ranged_copy_carry_the_type(self):
        big = os.path.join(self.work, "big", "photo.png")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.write(os.urandom(6 << 20))
        parts = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}
        self.run_ok("copy", "--recursive", "--mime", "auto", "big", "lumo://site", env=parts)
        head = self.s3.head_object(Bucket="site", Key="photo.png")
        self.assertTrue(head["ETag"].endswith('-2"'), head["ETag"])
        self.assertEqual(head["ContentType"], "image/png")
        # Refused in one request for its size: copied in ranges, with the type asked for.
        self.service.set_single_request_limit(1 << 20)
        self.addCleanup(self.service.set_single_request_limit, None)
        self.run_ok("copy", "--mime", "image/x-lumo", "lumo://site/photo.png",
                    "lumo://mirror/p.png", env=parts)
        self.run_ok("copy", "lumo://site/photo.png", "lumo://mirror/kept.png", env=parts)
        self.assertEqual(self.types("mirror"), {"p.png": "image/x-lumo", "kept.png": "image/png"})


if __name__ == "__main__":
    unittest.main()
