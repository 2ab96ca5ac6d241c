-- Sample model: user types for a project of directories and files. Loaded
-- after the seed by zem_dbadmin create --sample. Ids 400-499.

-- Object-version types project, dir and file, and the binding-site type slot.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (401, '93', 946684800, 946684800, 'zem_root', 1, 0, 'IDS', 'cvtype', 'project', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (402, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'dir', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (403, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'file', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (404, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'bstype', 'slot', '1', 0, NULL, 3, 100, 0);

-- Their sites in the lists cvtypes and bstypes, appended to each list's chain.
update bsite set has_next_bs = 411 where id = 236;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (411, 'project', 'IDS/cvtype/project/1', 104, 21, 412);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (412, 'dir', 'IDS/cvtype/dir/1', 104, 21, 413);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (413, 'file', 'IDS/cvtype/file/1', 104, 21, -1);
update bsite set has_next_bs = 414 where id = 221;
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (414, 'slot', 'IDS/bstype/slot/1', 103, 21, -1);

insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 411, 401, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 412, 402, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 413, 403, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 414, 404, 103, 946684800, 0, 0);
