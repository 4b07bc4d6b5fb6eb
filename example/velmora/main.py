import six


def main():
    print(six.ensure_str("Hello from velmora"))


if __name__ == "__main__":
    main()
