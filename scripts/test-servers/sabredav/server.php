<?php
// A WebDAV server on a plain folder for the destination tests, run by `php -S`.
// Configuration comes from the environment the fixture script sets:
//   MV_DAV_ROOT  the folder served
//   MV_DAV_AUTH  "basic" or "digest"
//   MV_DAV_USER, MV_DAV_PASSWORD_FILE (basic), MV_DAV_DIGEST_FILE (digest)
//   MV_DAV_LOG   every request is appended as "<METHOD> <path>"
require_once 'Sabre/autoload.php';

date_default_timezone_set('UTC');

file_put_contents(getenv('MV_DAV_LOG'),
    $_SERVER['REQUEST_METHOD'] . ' ' . $_SERVER['REQUEST_URI'] . "\n", FILE_APPEND | LOCK_EX);

class FixtureBasicBackend extends \Sabre\DAV\Auth\Backend\AbstractBasic {
    protected function validateUserPass($username, $password) {
        $expected = trim(file_get_contents(getenv('MV_DAV_PASSWORD_FILE')));
        return $username === getenv('MV_DAV_USER') && $password === $expected;
    }
}

$server = new \Sabre\DAV\Server(new \Sabre\DAV\FSExt\Directory(getenv('MV_DAV_ROOT')));
$server->setBaseUri('/');
$server->addPlugin(new \Sabre\DAV\PartialUpdate\Plugin());
if (getenv('MV_DAV_AUTH') === 'digest') {
    $backend = new \Sabre\DAV\Auth\Backend\File(getenv('MV_DAV_DIGEST_FILE'));
} else {
    $backend = new FixtureBasicBackend();
}
$server->addPlugin(new \Sabre\DAV\Auth\Plugin($backend, 'Fixture'));
$server->exec();
